/*
 * Tests an incremental XML pull reader by replaying a table of inputs and comparing a one-line
 * rendering of the events it returns. Each input is fed in two pieces at every possible cut, so a
 * token split across feeds must give the same events as the whole text. The driver feeds the next
 * piece on NeedMore, calls finish once the pieces run out, and stops at Eof or at an error. A
 * second test checks that error positions count from the first byte across pieces.
 */
#include "webdav/xml_pull.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel::webdav {
namespace {

// The events of a whole reading written as one line ("<a> T(x) </a>"), or "FAIL" when the
// reader refuses the text. `split` feeds the text in two pieces cut at that byte, so that
// every token is also seen cut in the middle.
std::string read_all(std::string_view text, std::size_t split) {
    XmlPullReader reader;
    std::string out;
    // A cut at 0 or at the text's size leaves one piece empty. For example, "<a/>" cut at 2 gives
    // "<a" and "/>".
    std::vector<std::string_view> pieces = {text.substr(0, split), text.substr(split)};
    std::size_t fed = 0;
    reader.feed(pieces[fed++]);
    while (true) {
        auto event = reader.next();
        // An event without a value is an error. The text already rendered is kept before "FAIL",
        // so expectations such as "<a> <b> FAIL" also pin down which events come before the
        // failure.
        if (!event) {
            return out + "FAIL";
        }
        using Kind = XmlPullReader::Kind;
        const std::string value(event->value);
        switch (event->kind) {
            case Kind::NeedMore:
                // Once both pieces are in, finish() says no more input follows, so a cut-off token
                // becomes a failure instead of another NeedMore.
                if (fed < pieces.size()) {
                    reader.feed(pieces[fed++]);
                } else {
                    reader.finish();
                }
                // NeedMore adds nothing to the output, which keeps the result the same for every
                // cut point.
                continue;
            case Kind::Eof:
                return out;
            case Kind::Start:
                out += "<" + value + "> ";
                break;
            case Kind::Empty:
                out += "<" + value + "/> ";
                break;
            case Kind::End:
                out += "</" + value + "> ";
                break;
            case Kind::Text:
                out += "T(" + value + ") ";
                break;
            case Kind::CData:
                out += "CDATA(" + value + ") ";
                break;
            case Kind::Comment:
                out += "C(" + value + ") ";
                break;
            case Kind::Instruction:
                out += "PI(" + value + ") ";
                break;
            case Kind::DocType:
                out += "DT(" + value + ") ";
                break;
        }
    }
}

struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view events;
};

// Each event in an expectation ends with a space. An empty expectation means the reader reaches
// Eof without emitting any event.
const Case kCases[] = {
    {"plain elements", "<a><b>x</b></a>", "<a> <b> T(x) </b> </a> "},
    {"prefixes kept in names", "<d:a><d:b/></d:a>", "<d:a> <d:b/> </d:a> "},
    {"attributes skipped, quoted > allowed", "<a x=\"1>2\" y='/'>t</a>", "<a> T(t) </a> "},
    {"empty element with attributes", "<a x=\"1\"/>", "<a/> "},
    {"each quote kind inside the other", "<a x=\"it's > \" y='say \"hi\" >'>t</a>",
     "<a> T(t) </a> "},
    {"text trimmed, blank text dropped", "<a>\n  x y \t</a>\n", "<a> T(x y) </a> "},
    {"end tag may carry trailing space", "<a>x</a  \n>", "<a> T(x) </a> "},
    {"leading byte-order mark skipped", "\xEF\xBB\xBF<a/>", "<a/> "},
    {"declaration and instruction", "<?xml version=\"1.0\"?><?pi x?><a/>",
     "PI(xml version=\"1.0\") PI(pi x) <a/> "},
    {"comment with -- inside", "<a><!-- x -- y --></a>", "<a> C( x -- y ) </a> "},
    {"text split by a comment", "<a>one<!--c-->two</a>", "<a> T(one) C(c) T(two) </a> "},
    {"cdata kept apart", "<a><![CDATA[<x>]]></a>", "<a> CDATA(<x>) </a> "},
    {"doctype with internal subset", "<!DOCTYPE a [<!ENTITY e \"v\">]><a/>",
     "DT(a [<!ENTITY e \"v\">]) <a/> "},
    {"elements open at the end are no failure", "<a><b>text", "<a> <b> T(text) "},
    {"references left for the caller", "<a>&lt;&bogus;</a>", "<a> T(&lt;&bogus;) </a> "},
    {"mismatched end tag", "<a><b></a>", "<a> <b> FAIL"},
    {"end tag prefix must match too", "<D:href>x</d:href>", "<D:href> T(x) FAIL"},
    {"end tag without open element", "</a>", "FAIL"},
    {"tag cut off", "<a><b", "<a> FAIL"},
    {"lone < at the end", "<a>x<", "<a> T(x) FAIL"},
    {"comment cut off", "<a><!-- x", "<a> FAIL"},
    {"cdata cut off", "<a><![CDATA[x]]", "<a> FAIL"},
    {"instruction cut off", "<?xml x", "FAIL"},
    {"doctype cut off", "<!DOCTYPE a [", "FAIL"},
    {"unknown <! markup", "<a><!ELEMENT x></a>", "<a> FAIL"},
    {"text only", "  hello  ", "T(hello) "},
    {"empty text", "", ""},
};

TEST(XmlPullReader, ReadsEveryCaseWholeAndCutAtEveryByte) {
    for (const Case& c : kCases) {
        // The cut runs up to and including the text's size, so for "<a/>" it takes five runs, two
        // of them with one empty piece.
        for (std::size_t split = 0; split <= c.text.size(); ++split) {
            EXPECT_EQ(read_all(c.text, split), c.events) << c.name << " (split at " << split << ")";
        }
    }
}

TEST(XmlPullReader, CountsPositionsAcrossPieces) {
    XmlPullReader reader;
    reader.feed("<a>12345");
    ASSERT_EQ(reader.next()->kind, XmlPullReader::Kind::Start);
    // Text "12345" may continue in a later piece, so the reader asks for more input instead of
    // reporting Text yet.
    ASSERT_EQ(reader.next()->kind, XmlPullReader::Kind::NeedMore);
    reader.feed("</b>");
    reader.finish();
    ASSERT_EQ(reader.next()->kind, XmlPullReader::Kind::Text);
    auto event = reader.next();
    ASSERT_FALSE(event);
    // The description names what is wrong and where, counted from the very first byte.
    EXPECT_NE(event.error().find("</b>"), std::string::npos) << event.error();
    // "<a>12345" is 8 bytes, so the "</b>" from the second piece starts at byte 8 of the whole
    // input, not at byte 0 of its own piece.
    EXPECT_NE(event.error().find("position 8"), std::string::npos) << event.error();
}

}  // namespace
}  // namespace vantorel::webdav
