/*
 * Covers Settings from start to end: defaults, default_device_name, writing with to_json_text, and
 * reading with from_json, whose errors carry a line and column. It also covers save to disk and
 * load_settings at start-up, which falls back to defaults. A round trip shows that written text
 * reads back equal. Save tests run in a temporary folder and check that no extra file remains
 * beside the target, that modes and links are kept, and that a cut-short write leaves the old
 * bytes. The LoadSettings fixture sends logging to a file, so warnings can be checked exactly.
 */
#include "config/settings.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace vantorel::config {
namespace {

namespace fs = std::filesystem;

// Binary mode returns the bytes as stored, NULs and line breaks included.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncating replaces any previous content.
void write_all(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Lists every entry, to show that saving leaves nothing but the target file.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// A record with every field set and values that need care when written.
Settings full_record() {
    Settings s;
    s.webdav_url = "https://dav.example/";
    s.app_url = " https://app.example ";
    s.username = "anne@example.org";
    s.org = "Atelier « Été »";
    s.sync_root = fs::path("/home/anne/Vantorel Drive");
    s.sync_zone = "/Mon Drive";
    s.device_name = "Poste \"bureau\"\t2";
    s.forced_writable = {"/Mon Drive", "/Partagé"};
    s.forced_readonly = {"/Archives"};
    s.notifications = false;
    return s;
}

// The URLs come from build macros without a trailing slash. The account fields are absent, the
// lists empty, notifications on, and a device name is always filled in.
TEST(Settings, DefaultsUseTheBuildUrlsAndLeaveTheAccountEmpty) {
    auto s = Settings::defaults();
    EXPECT_EQ(s.webdav_url, VANTOREL_DEFAULT_WEBDAV_URL);
    EXPECT_EQ(s.app_url, VANTOREL_DEFAULT_APP_URL);
    EXPECT_TRUE(s.webdav_url.starts_with("https://"));
    EXPECT_FALSE(s.webdav_url.ends_with("/"));
    EXPECT_FALSE(s.username || s.org || s.sync_root || s.sync_zone);
    EXPECT_TRUE(s.forced_writable.empty() && s.forced_readonly.empty());
    EXPECT_TRUE(s.notifications);
    EXPECT_FALSE(s.device_name.empty());
}

// defaults recomputes the device name from the environment on each call. COMPUTERNAME is restored
// or unset afterwards, so later tests see the original environment.
TEST(Settings, DefaultsReadTheEnvironmentEachTime) {
    const char* saved = std::getenv("COMPUTERNAME");
    std::optional<std::string> former = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("COMPUTERNAME", "Poste-essai", 1);
    EXPECT_EQ(Settings::defaults().device_name, "Poste-essai");
    ::setenv("COMPUTERNAME", "Poste-suivant", 1);
    EXPECT_EQ(Settings::defaults().device_name, "Poste-suivant");
    if (former) {
        ::setenv("COMPUTERNAME", former->c_str(), 1);
    } else {
        ::unsetenv("COMPUTERNAME");
    }
}

struct DeviceCase {
    std::string label;
    std::map<std::string, std::string> env;
    std::string expected;
};

class DefaultDeviceName : public ::testing::TestWithParam<DeviceCase> {};

// default_device_name takes a lookup function, so each case supplies its own variables without
// touching the process environment.
TEST_P(DefaultDeviceName, FirstNonBlankVariableUntrimmed) {
    const auto& env = GetParam().env;
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(default_device_name(lookup), GetParam().expected);
}

// Cases cover a blank or empty variable being skipped, the order COMPUTERNAME then HOSTNAME then
// NAME, invalid UTF-8 being skipped, and Unicode white space counting as blank. They also cover
// the "Poste de travail" fallback and a chosen name kept untrimmed with its accents.
INSTANTIATE_TEST_SUITE_P(
    Env, DefaultDeviceName,
    ::testing::Values(
        DeviceCase{"blank_hostname", {{"HOSTNAME", "   "}, {"NAME", " Atelier "}}, " Atelier "},
        DeviceCase{"order", {{"COMPUTERNAME", "A"}, {"HOSTNAME", "B"}, {"NAME", "C"}}, "A"},
        DeviceCase{"empty_first", {{"COMPUTERNAME", ""}, {"HOSTNAME", "B"}}, "B"},
        DeviceCase{"not_utf8", {{"COMPUTERNAME", "\xFF\xFE"}, {"NAME", "C"}}, "C"},
        DeviceCase{
            "unicode_blank", {{"COMPUTERNAME", "\xC2\xA0\xE3\x80\x80\t\n"}}, "Poste de travail"},
        DeviceCase{"none", {}, "Poste de travail"},
        DeviceCase{"accents", {{"NAME", "Bureau d'été"}}, "Bureau d'été"}),
    [](const auto& info) { return info.param.label; });

// The exact form: two-space indent, keys in a fixed order, null for absent values, [] for empty
// lists, and no line break after the closing brace.
TEST(SettingsWrite, DefaultsAreTenKeysWithNullsAndNoFinalLineBreak) {
    auto s = Settings::defaults();
    s.device_name = "Atelier";
    auto text = s.to_json_text();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, std::string("{\n") + "  \"webdavUrl\": \"" + VANTOREL_DEFAULT_WEBDAV_URL +
                         "\",\n" + "  \"appUrl\": \"" + VANTOREL_DEFAULT_APP_URL + "\",\n" +
                         "  \"username\": null,\n"
                         "  \"org\": null,\n"
                         "  \"syncRoot\": null,\n"
                         "  \"syncZone\": null,\n"
                         "  \"deviceName\": \"Atelier\",\n"
                         "  \"forcedWritable\": [],\n"
                         "  \"forcedReadonly\": [],\n"
                         "  \"notifications\": true\n"
                         "}");
}

// Non-empty lists put one item per line at four spaces. Non-ASCII text is written as is, and only
// the quote and the tab are escaped. Surrounding spaces are kept.
TEST(SettingsWrite, ListsOnePerLineUtf8UnescapedAndStandardEscapes) {
    auto text = full_record().to_json_text();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "{\n"
              "  \"webdavUrl\": \"https://dav.example/\",\n"
              "  \"appUrl\": \" https://app.example \",\n"
              "  \"username\": \"anne@example.org\",\n"
              "  \"org\": \"Atelier « Été »\",\n"
              "  \"syncRoot\": \"/home/anne/Vantorel Drive\",\n"
              "  \"syncZone\": \"/Mon Drive\",\n"
              "  \"deviceName\": \"Poste \\\"bureau\\\"\\t2\",\n"
              "  \"forcedWritable\": [\n"
              "    \"/Mon Drive\",\n"
              "    \"/Partagé\"\n"
              "  ],\n"
              "  \"forcedReadonly\": [\n"
              "    \"/Archives\"\n"
              "  ],\n"
              "  \"notifications\": false\n"
              "}");
}

// A root that is not valid UTF-8 cannot be written as JSON text, so writing fails instead of
// producing a lossy file.
TEST(SettingsWrite, SyncRootThatIsNotUtf8CannotBeWritten) {
    auto s = full_record();
    s.sync_root = fs::path("/home/\xFF");
    auto text = s.to_json_text();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), error::ErrorKind::Other);
    EXPECT_TRUE(text.error().text().starts_with("sérialisation des réglages : "));
}

// Every field set in full_record survives writing and reading back unchanged.
TEST(SettingsRead, WrittenFormReadsBackUnchanged) {
    auto s = full_record();
    auto parsed = Settings::from_json(s.to_json_text().value());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, s);
}

// Defaults with the three required fields set, which matches what the short texts below parse to,
// since absent optional keys keep their defaults.
Settings minimal(std::string device = "d") {
    Settings s = Settings::defaults();
    s.webdav_url = "a";
    s.app_url = "b";
    s.device_name = std::move(device);
    return s;
}

struct ReadCase {
    std::string label;
    std::string text;
    Settings expected;
};

class SettingsReadOk : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReadOk, Parses) {
    auto parsed = Settings::from_json(GetParam().text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, GetParam().expected);
}

// Takes a copy, applies the change and returns it, so a table entry can build its expected record
// inline.
Settings with(Settings s, auto change) {
    change(s);
    return s;
}

// Unknown keys are ignored even when nested or repeated, and white space may surround the value.
// Null fills an optional, texts are kept untrimmed, and keys match case-sensitively. An array
// gives the fields in written order; 7, 8 or 10 elements are shown, and omitted trailing fields
// keep their defaults.
INSTANTIATE_TEST_SUITE_P(
    Forms, SettingsReadOk,
    ::testing::Values(
        ReadCase{"unknown_key_ignored",
                 R"({"webdavUrl":"a","appUrl":"b","deviceName":"d","extra":{"x":[1,{"y":null}]}})",
                 minimal()},
        ReadCase{"white_space_around",
                 " \t\r\n{\"webdavUrl\":\"a\",\"appUrl\":\"b\",\"deviceName\":\"d\"}\n\t \r",
                 minimal()},
        ReadCase{
            "nulls_for_optionals",
            R"({"username":null,"org":null,"syncRoot":null,"syncZone":null,"webdavUrl":"a","appUrl":"b","deviceName":"d"})",
            minimal()},
        ReadCase{"texts_untrimmed", R"({"webdavUrl":" a/ ","appUrl":"b/","deviceName":"  "})",
                 with(minimal("  "),
                      [](Settings& s) {
                          s.webdav_url = " a/ ";
                          s.app_url = "b/";
                      })},
        ReadCase{
            "keys_are_case_sensitive",
            R"({"webdavUrl":"a","appUrl":"b","deviceName":"d","Notifications":false,"ORG":"x"})",
            minimal()},
        ReadCase{"duplicate_unknown_key",
                 R"({"x":1,"x":2,"webdavUrl":"a","appUrl":"b","deviceName":"d"})", minimal()},
        ReadCase{"array_of_seven", R"(["a","b",null,null,null,null,"d"])", minimal()},
        ReadCase{"array_of_eight", R"(["a","b","u",null,"/r",null,"d",["/w"]])",
                 with(minimal(),
                      [](Settings& s) {
                          s.username = "u";
                          s.sync_root = fs::path("/r");
                          s.forced_writable = {"/w"};
                      })},
        ReadCase{"array_of_ten", R"(["a","b","u","o","/r","/z","d",[],["/ro"],false])",
                 with(minimal(),
                      [](Settings& s) {
                          s.username = "u";
                          s.org = "o";
                          s.sync_root = fs::path("/r");
                          s.sync_zone = "/z";
                          s.forced_readonly = {"/ro"};
                          s.notifications = false;
                      })}),
    [](const auto& info) { return info.param.label; });

struct ErrorCase {
    std::string label;
    std::string text;
    std::string error;
};

class SettingsReadError : public ::testing::TestWithParam<ErrorCase> {};

// Every rejection has kind Other, and its text ends with the line and column where parsing
// stopped.
TEST_P(SettingsReadError, RejectsWithPositionedText) {
    auto parsed = Settings::from_json(GetParam().text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), error::ErrorKind::Other);
    EXPECT_EQ(parsed.error().text(), GetParam().error);
}

// kOk is 45 characters, so "{" + kOk + "}" is 47. A character after it therefore sits at column
// 48, or at column 49 after a space.
const std::string kOk = R"("webdavUrl":"a","appUrl":"b","deviceName":"d")";

// Columns count from 1 at the character where the error is found, and empty input reports column
// 0. A missing field is reported at the closing brace: for the object holding only the two URLs,
// that brace is the 30th character. A duplicate is reported where its value ends. NUL is never
// taken as the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReadError,
    ::testing::Values(
        ErrorCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"white_space_only", "  \n ", "EOF while parsing a value at line 2 column 1"},
        ErrorCase{"byte_order_mark", "\xEF\xBB\xBF{" + kOk + "}",
                  "expected value at line 1 column 1"},
        ErrorCase{"missing_device_name", R"({"webdavUrl":"a","appUrl":"b"})",
                  "missing field `deviceName` at line 1 column 30"},
        ErrorCase{"missing_url", R"({"appUrl":"b","deviceName":"d"})",
                  "missing field `webdavUrl` at line 1 column 31"},
        ErrorCase{"empty_object_on_second_line", "\n{}",
                  "missing field `webdavUrl` at line 2 column 2"},
        ErrorCase{"duplicate_org", R"({"org":"a","org":"b",)" + kOk + "}",
                  "duplicate field `org` at line 1 column 16"},
        ErrorCase{"duplicate_after_null", "{\"org\":null,\n\"org\":null}",
                  "duplicate field `org` at line 2 column 5"},
        ErrorCase{
            "array_too_short_six", R"(["a","b",null,null,null])",
            "invalid length 6, expected struct Settings with 10 elements at line 1 column 24"},
        ErrorCase{"array_empty", "[]",
                  "invalid length 0, expected struct Settings with 10 elements at line 1 column 2"},
        ErrorCase{"array_two", R"(["a","b"])",
                  "invalid length 2, expected struct Settings with 10 elements at line 1 column 9"},
        ErrorCase{
            "array_three", R"(["a","b",null])",
            "invalid length 4, expected struct Settings with 10 elements at line 1 column 14"},
        ErrorCase{
            "array_four", R"(["a","b",null,null])",
            "invalid length 4, expected struct Settings with 10 elements at line 1 column 19"},
        ErrorCase{
            "array_five", R"(["a","b",null,null,null])",
            "invalid length 6, expected struct Settings with 10 elements at line 1 column 24"},
        ErrorCase{"array_eleven", R"(["a","b",null,null,null,null,"d",[],[],true, 5])",
                  "trailing characters at line 1 column 46"},
        ErrorCase{"array_eleven_list",
                  "[\"a\",\"b\",null,null,null,null,\"d\",[],[],true,\n  [\"x\"]]",
                  "trailing characters at line 2 column 3"},
        ErrorCase{"array_object_for_url", R"([{"x":1}])",
                  "invalid type: map, expected a string at line 1 column 2"},
        ErrorCase{"array_null_device", R"(["a","b",null,null,null,null,null])",
                  "invalid type: null, expected a string at line 1 column 33"},
        ErrorCase{"trailing_text", "{" + kOk + "} x", "trailing characters at line 1 column 49"},
        ErrorCase{"second_value", "{" + kOk + "}\n{}", "trailing characters at line 2 column 1"},
        ErrorCase{"number_top", "5",
                  "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
        ErrorCase{"string_top", R"("x")",
                  "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
        ErrorCase{"null_top", "null",
                  "invalid type: null, expected struct Settings at line 1 column 4"},
        ErrorCase{"number_for_notifications", "{" + kOk + R"(,"notifications":1})",
                  "invalid type: integer `1`, expected a boolean at line 1 column 64"},
        ErrorCase{"null_for_notifications", "{" + kOk + R"(,"notifications":null})",
                  "invalid type: null, expected a boolean at line 1 column 67"},
        ErrorCase{"null_for_url", R"({"webdavUrl":null})",
                  "invalid type: null, expected a string at line 1 column 17"},
        ErrorCase{"number_before_line_break", "{\n  \"webdavUrl\": -12\n}",
                  "invalid type: integer `-12`, expected a string at line 2 column 18"},
        ErrorCase{"float_for_url", R"({"webdavUrl":1.5})",
                  "invalid type: floating point `1.5`, expected a string at line 1 column 16"},
        ErrorCase{"bool_for_username", R"({"username":true})",
                  "invalid type: boolean `true`, expected a string at line 1 column 16"},
        ErrorCase{"number_for_sync_root", R"({"syncRoot":7})",
                  "invalid type: integer `7`, expected path string at line 1 column 13"},
        ErrorCase{"string_for_list", R"({"forcedWritable":"x"})",
                  "invalid type: string \"x\", expected a sequence at line 1 column 21"},
        ErrorCase{"null_for_list", R"({"forcedReadonly":null})",
                  "invalid type: null, expected a sequence at line 1 column 22"},
        ErrorCase{"object_for_list", R"({"forcedReadonly":{}})",
                  "invalid type: map, expected a sequence at line 1 column 19"},
        ErrorCase{"number_in_list", R"({"forcedWritable":["/a",2]})",
                  "invalid type: integer `2`, expected a string at line 1 column 25"},
        ErrorCase{"list_in_list", R"({"forcedWritable":[[]]})",
                  "invalid type: sequence, expected a string at line 1 column 20"},
        ErrorCase{"array_for_url", R"({"webdavUrl":["a"]})",
                  "invalid type: sequence, expected a string at line 1 column 14"},
        ErrorCase{"unterminated_object", R"({"webdavUrl":"a")",
                  "EOF while parsing an object at line 1 column 16"},
        ErrorCase{"unterminated_string", R"({"webdavUrl":"a)",
                  "EOF while parsing a string at line 1 column 15"},
        ErrorCase{"unterminated_array", R"(["a",)", "EOF while parsing a list at line 1 column 5"},
        // A file zero-filled after a crash, or a record followed by a stray NUL: a NUL is
        // invalid text wherever it stands, never the end of the file.
        ErrorCase{"zero_filled", std::string(64, '\0'), "expected value at line 1 column 1"},
        ErrorCase{"nul_after_white_space", std::string("\n  \0", 4),
                  "expected value at line 2 column 3"},
        ErrorCase{"object_then_nul", "{" + kOk + "}" + std::string(1, '\0'),
                  "trailing characters at line 1 column 48"},
        ErrorCase{"object_then_nuls_then_text", "{" + kOk + "}" + std::string(3, '\0') + "x",
                  "trailing characters at line 1 column 48"},
        ErrorCase{"nul_inside_a_string", std::string(R"({"webdavUrl":"a)") + '\0' + "b\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                  "column 16"},
        ErrorCase{"nul_instead_of_a_key", std::string("{\0}", 3),
                  "key must be a string at line 1 column 2"},
        ErrorCase{"nul_in_a_list", std::string("[\"a\"\0]", 5),
                  "expected `,` or `]` at line 1 column 5"}),
    [](const auto& info) { return info.param.label; });

TEST(SettingsRead, MalformedSyntaxIsAnErrorWithAPosition) {
    // Missing colon, trailing comma, unquoted key, unknown escape, raw control character and a
    // misspelt literal: each rejection still carries a position.
    for (std::string text : {R"({"webdavUrl" "a"})", R"({"webdavUrl":"a",})", R"({webdavUrl:1})",
                             R"({"webdavUrl":"a\q"})", "{\"webdavUrl\":\"a\x01\"}", R"([tru])"}) {
        auto parsed = Settings::from_json(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_NE(parsed.error().text().find(" at line 1 column "), std::string::npos)
            << parsed.error().text();
    }
}

// --- saving -----------------------------------------------------------------

TEST(SettingsSave, CreatesTheFolderAndWritesTheFormExactly) {
    // The two parent folders do not exist yet, so save creates them. Afterwards only settings.json
    // remains, with no temporary file beside it.
    test::TempDir dir;
    auto file = dir.path() / "config" / "com.vantorel.drive" / "settings.json";
    auto s = full_record();
    ASSERT_TRUE(s.save(file).has_value());
    EXPECT_EQ(read_all(file), s.to_json_text().value());
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"settings.json"});

    // A second save over an existing file writes the cleared field, and the file reads back equal.
    s.username.reset();
    ASSERT_TRUE(s.save(file).has_value());
    EXPECT_EQ(Settings::from_json(read_all(file)).value(), s);
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"settings.json"});
}

// A folder under a regular file cannot be created. The error names that folder, followed by " : "
// and the system's reason.
TEST(SettingsSave, FolderThatCannotBeCreatedIsReported) {
    test::TempDir dir;
    write_all(dir.path() / "blocker", "x");
    auto file = dir.path() / "blocker" / "sub" / "settings.json";
    auto saved = full_record().save(file);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), error::ErrorKind::Other);
    EXPECT_TRUE(saved.error().text().starts_with("création de " +
                                                 (dir.path() / "blocker" / "sub").string() + " : "))
        << saved.error().text();
}

// Saving over a file with no write permission fails with the system message. The old content
// stays, and no other file is left behind.
TEST(SettingsSave, ReadOnlyFileIsRefusedAndLeftUnchanged) {
    test::TempDir dir;
    auto file = dir.path() / "settings.json";
    write_all(file, "ancien contenu");
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto saved = full_record().save(file);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "écriture de " + file.string() + " : Permission denied");
    EXPECT_EQ(read_all(file), "ancien contenu");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// The file's owner-only mode survives the save instead of being reset.
TEST(SettingsSave, KeepsTheFilesPermissions) {
    test::TempDir dir;
    auto file = dir.path() / "settings.json";
    write_all(file, "{}");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(full_record().save(file).has_value());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The link stays a link, and the new text lands in the file it points to.
TEST(SettingsSave, ThroughALinkReplacesItsTarget) {
    test::TempDir dir;
    auto target = dir.path() / "real.json";
    auto link = dir.path() / "settings.json";
    write_all(target, "{}");
    fs::create_symlink(target, link);
    ASSERT_TRUE(full_record().save(link).has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_all(target), full_record().to_json_text().value());
}

// A write cut short (here by a file-size limit, as a full disk would) must not
// cost the settings already on disk.
TEST(SettingsSave, WriteCutShortKeepsTheFormerFile) {
    test::TempDir dir;
    auto file = dir.path() / "settings.json";
    auto before = minimal();
    ASSERT_TRUE(before.save(file).has_value());
    const auto former = read_all(file);

    // The file-size limit drops to 40 bytes, below the full record's text. SIGXFSZ is ignored so
    // that going over the limit makes the write fail instead of ending the process. Both are
    // restored before any assertion can return early.
    rlimit saved_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    auto saved_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_limit;
    small.rlim_cur = 40;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = full_record().save(file);
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    signal(SIGXFSZ, saved_handler);

    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().text().starts_with("écriture de " + file.string() + " : "))
        << saved.error().text();
    // The former bytes are intact, still parse, and no temporary file is left.
    EXPECT_EQ(read_all(file), former);
    EXPECT_EQ(Settings::from_json(read_all(file)).value(), before);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// --- loading at start-up ----------------------------------------------------

class LoadSettings : public ::testing::Test {
  protected:
    // Logging goes only to a file in the temporary folder, so each test can read back exactly what
    // was logged.
    void SetUp() override {
        log_file_ = dir_.path() / "log" / "vantorel-drive.log";
        ASSERT_TRUE(log::init({.to_stdout = false, .file = log_file_}));
    }
    // Resets logging to default options, so later tests do not write into a deleted folder.
    void TearDown() override { ASSERT_TRUE(log::init({})); }

    // Empty when nothing has been logged yet, since the log file appears only on the first line.
    std::string log_text() { return fs::exists(log_file_) ? read_all(log_file_) : ""; }

    test::TempDir dir_;
    fs::path log_file_;
};

TEST_F(LoadSettings, ReadsAValidFile) {
    auto file = dir_.path() / "settings.json";
    ASSERT_TRUE(full_record().save(file).has_value());
    EXPECT_EQ(load_settings(file), full_record());
    EXPECT_EQ(log_text(), "");
}

// An absent file, a path lookup that failed (fail passes an error in place of a path), a folder
// and non-UTF-8 content all give defaults without any log line.
TEST_F(LoadSettings, MissingUnreadableOrNonUtf8GiveDefaultsSilently) {
    auto defaults = Settings::defaults();
    EXPECT_EQ(load_settings(dir_.path() / "absent.json"), defaults);
    EXPECT_EQ(load_settings(fail(AppError::other("dossier de configuration introuvable : x"))),
              defaults);
    EXPECT_EQ(load_settings(dir_.path()), defaults);  // a folder, not a file
    auto file = dir_.path() / "settings.json";
    write_all(file, "{\"webdavUrl\":\"\xFF\"}");
    EXPECT_EQ(load_settings(file), defaults);
    EXPECT_EQ(log_text(), "");
}

// Valid JSON that lacks deviceName gives defaults, so the username in the file is not kept. One
// WARN line carries the parser's text; column 45 is the closing brace of the 45-character content.
// The file itself is left untouched.
TEST_F(LoadSettings, RejectedContentGivesDefaultsWithOneWarningAndIsNotRewritten) {
    auto file = dir_.path() / "settings.json";
    const std::string content = R"({"webdavUrl":"a","appUrl":"b","username":"u"})";
    write_all(file, content);
    auto loaded = load_settings(file);
    EXPECT_EQ(loaded, Settings::defaults());
    EXPECT_FALSE(loaded.username.has_value());
    EXPECT_NE(log_text().find("[WARN][vantorel_drive_lib::config] settings.json illisible "
                              "(missing field `deviceName` at line 1 column 45) — "
                              "réinitialisation\n"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(read_all(file), content);
}

TEST_F(LoadSettings, NulBytesAreRejectedContentWithTheirPosition) {
    // A file zero-filled by a crash, and a saved record followed by a NUL.
    const std::string record = full_record().to_json_text().value();
    // The record has no final line break, so it spans its line breaks plus one lines. The NUL then
    // stands at column 2 of the last line, just after the closing brace.
    const auto lines = std::count(record.begin(), record.end(), '\n') + 1;
    for (const auto& [name, content, position] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"zeros.json", std::string(4096, '\0'), "expected value at line 1 column 1"},
             {"record.json", record + std::string(1, '\0'),
              fmt::format("trailing characters at line {} column 2", lines)}}) {
        auto file = dir_.path() / name;
        write_all(file, content);
        EXPECT_EQ(load_settings(file), Settings::defaults()) << name;
        EXPECT_NE(log_text().find("[WARN][vantorel_drive_lib::config] settings.json illisible (" +
                                  position + ") — réinitialisation\n"),
                  std::string::npos)
            << log_text();
        // A rejected file is never rewritten with defaults; its bytes stay as found.
        EXPECT_EQ(read_all(file), content);
    }
}

}  // namespace
}  // namespace vantorel::config
