#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::webdav {

// A deliberately small XML pull reader for server answers: it delivers markup one event at a
// time and checks only what matters to its callers. Attributes are skipped unread, comment
// contents are not checked, elements still open at the end are no failure. It does insist on
// end tags that match their start tag (prefix included) and on markup that is not cut off.
// Text can be fed in pieces, so a long answer never has to be held whole.
class XmlPullReader {
  public:
    enum class Kind {
        Start,        // <name ...>
        Empty,        // <name .../>
        End,          // </name>
        Text,         // character data, XML white space trimmed at both ends; never empty
        CData,        // <![CDATA[...]]>
        Comment,      // <!--...-->
        Instruction,  // <?...?>, the XML declaration included
        DocType,      // <!DOCTYPE ...>
        NeedMore,     // the rest of the input has not been fed yet
        Eof,          // everything was read
    };

    struct Event {
        Kind kind = Kind::Eof;
        // Start, Empty, End: the full name (prefix included). Text, CData, Comment,
        // Instruction, DocType: the content. Valid until the next call to feed().
        std::string_view value;
    };

    // Appends input. Views handed out earlier are invalidated.
    void feed(std::string_view text);
    // No more input will come.
    void finish() { finished_ = true; }

    // The next event, or the one-line description of what is malformed.
    std::expected<Event, std::string> next();

    // Bytes held for a token that has not ended yet (after NeedMore).
    std::size_t pending() const { return buffer_.size() - pos_; }

  private:
    std::expected<Event, std::string> markup();
    std::string describe(std::string_view what) const;

    std::string buffer_;
    std::size_t pos_ = 0;       // start of the next unread token in buffer_
    std::size_t consumed_ = 0;  // bytes dropped from the front of buffer_ so far
    std::size_t resume_ = 0;    // where the search for the current token's end resumes
    bool finished_ = false;
    bool started_ = false;  // the leading byte-order mark was looked for
    // The names of the open elements, one after the other, and where each one starts: no
    // allocation per element once the deepest level has been seen.
    std::string open_names_;
    std::vector<std::size_t> open_starts_;

    std::string_view innermost() const {
        return std::string_view(open_names_).substr(open_starts_.back());
    }
};

}  // namespace vantorel::webdav
