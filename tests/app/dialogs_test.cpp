// The dialog plugin without a window: the arguments the framework's page API sends for the five dialogs
// (its newer and older forms), the failures that name the argument at fault, and the answers made of what
// the user chose.
#include "app/dialogs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace zavo::app {
namespace {

// A request in one line: what the dialog shows and offers ("*" marks the page's own labels).
std::string describe(const std::expected<DialogRequest, std::string>& request) {
  // A failed read is described by its error text alone, so each case can name either a request or
  // a failure in one string.
  if (!request) return request.error();
  if (const auto* m = std::get_if<MessageDialog>(&*request)) {
    std::vector<std::string> buttons;
    // Each button is shown by its answer text, with "*" added when the label came from the page.
    // For example, an ask with yesButtonLabel "Delete" and noButtonLabel "Keep" shows "Delete*
    // Keep*".
    for (const auto& b : m->buttons) buttons.push_back(b.answer + (b.custom ? "*" : ""));
    // Indexed by the kind's integer value, so this relies on the values 0, 1 and 2 standing for
    // info, warning and error in that order.
    const char* kinds[] = {"info", "warning", "error"};
    // Renders a message request as message / title / kind (or "-") / [buttons], then " yes-no"
    // when the answer is a boolean. For example, an ask with a warning kind gives "Delete? / Zavo
    // Desktop / warning / [Yes No] yes-no".
    return fmt::format("{} / {} / {} / [{}]{}", m->message, m->title, m->kind ? kinds[int(*m->kind)] : "-",
                       fmt::join(buttons, " "), m->answers_yes_no ? " yes-no" : "");
  }
  // Any request that is not a message is read as a file dialog; std::get throws bad_variant_access
  // if the variant holds some other type.
  const auto& f = std::get<FileDialog>(*request);
  std::vector<std::string> filters;
  // Each filter becomes "name:ext,ext", for example "Point clouds:las,laz".
  for (const auto& filter : f.filters)
    filters.push_back(fmt::format("{}:{}", filter.name, fmt::join(filter.extensions, ",")));
  // The flags after the last "/" each start with a space, so a dialog with no flags ends in "/".
  // can_create_directories has three states: absent prints nothing, true prints " create" and
  // false prints " no-create".
  return fmt::format("{} / {} / [{}] / {} /{}{}{}{}", f.save ? "save" : "open", f.title,
                     fmt::join(filters, " "), f.default_path.value_or("-"), f.multiple ? " multiple" : "",
                     f.directory ? " directory" : "", f.recursive ? " recursive" : "",
                     f.can_create_directories ? (*f.can_create_directories ? " create" : " no-create") : "");
}

TEST(Dialogs, ArgumentsInTheFrameworksShapes) {
  struct Case {
    const char* command;
    const char* args;
    std::string request;  // as described, or the failure
  };
  // Some cases here are easy to misread. okButtonLabel is dropped when a named set such as
  // "OkCancel" is given, and becomes one custom button when no set is given. A null member reads
  // like an absent one. A save dialog drops "multiple". Members outside "options" are not read for
  // file dialogs. Each failure names the first argument at fault in backticks, followed by the
  // parser's reason.
  const Case cases[] = {
      // Messages: the named sets of buttons, the page's own labels, and older pages' okButtonLabel.
      {"dialog|message", R"({"message":"Saved"})", "Saved / Zavo Desktop / - / [Ok]"},
      {"dialog|message", R"({"message":"Gone","title":"Files","kind":"error","buttons":"YesNoCancel"})",
       "Gone / Files / error / [Yes No Cancel]"},
      {"dialog|message", R"({"message":"m","buttons":"OkCancel","okButtonLabel":"Fine"})",
       "m / Zavo Desktop / - / [Ok Cancel]"},
      {"dialog|message", R"({"message":"m","okButtonLabel":"Fine"})", "m / Zavo Desktop / - / [Fine*]"},
      {"dialog|message", R"({"message":"m","buttons":{"OkCustom":"Fine"}})",
       "m / Zavo Desktop / - / [Fine*]"},
      {"dialog|message", R"({"message":"m","buttons":{"OkCancelCustom":["Go","Stop"]}})",
       "m / Zavo Desktop / - / [Go* Stop*]"},
      {"dialog|message",
       R"({"message":"m","kind":"warning","buttons":{"YesNoCancelCustom":["Keep","Drop","Wait"]}})",
       "m / Zavo Desktop / warning / [Keep* Drop* Wait*]"},
      {"dialog|message", R"({"message":"m","title":null,"kind":null,"buttons":null})",
       "m / Zavo Desktop / - / [Ok]"},
      // Questions: yes and no, and confirmation: ok and cancel, answered as booleans.
      {"dialog|ask", R"({"message":"Delete?","kind":"warning"})",
       "Delete? / Zavo Desktop / warning / [Yes No] yes-no"},
      {"dialog|ask", R"({"message":"q","yesButtonLabel":"Delete","noButtonLabel":"Keep"})",
       "q / Zavo Desktop / - / [Delete* Keep*] yes-no"},
      {"dialog|ask", R"({"message":"q","okButtonLabel":"Delete","cancelButtonLabel":"Keep"})",
       "q / Zavo Desktop / - / [Delete* Keep*] yes-no"},
      {"dialog|confirm", R"({"message":"Go on?"})", "Go on? / Zavo Desktop / - / [Ok Cancel] yes-no"},
      {"dialog|confirm", R"({"message":"q","okButtonLabel":"Convert","cancelButtonLabel":null})",
       "q / Zavo Desktop / - / [Convert* Cancel] yes-no"},
      // File dialogs: everything inside "options".
      {"dialog|open", R"({"options":{}})", "open / Zavo Desktop / [] / - /"},
      {"dialog|open", "{}", "open / Zavo Desktop / [] / - /"},
      {"dialog|open",
       R"({"options":{"title":"Pick","filters":[{"name":"Point clouds","extensions":["las","laz"]}],"defaultPath":"/data","multiple":true,"directory":false,"recursive":true,"canCreateDirectories":false}})",
       "open / Pick / [Point clouds:las,laz] / /data / multiple recursive no-create"},
      {"dialog|open", R"({"options":{"directory":true,"filters":null}})",
       "open / Zavo Desktop / [] / - / directory"},
      {"dialog|save",
       R"({"options":{"defaultPath":"/data/out.copc.laz","filters":[["COPC",["copc.laz"]]],"multiple":true}})",
       "save / Zavo Desktop / [COPC:copc.laz] / /data/out.copc.laz /"},
      // The shape this program's pages sent before: top-level members the plugin does not read.
      {"dialog|open", R"({"title":"Pick","multiple":true,"directory":true})",
       "open / Zavo Desktop / [] / - /"},
      // Failures, naming the argument.
      {"dialog|message", "{}",
       "invalid args `message` for command `dialog|message`: command dialog|message missing required key "
       "message"},
      {"dialog|message", R"({"message":null})",
       "invalid args `message` for command `dialog|message`: invalid type: null, expected a string"},
      {"dialog|ask", R"({"message":"q","kind":"question"})",
       "invalid args `kind` for command `dialog|ask`: unknown variant `question`, expected one of `info`, "
       "`warning`, `error`"},
      {"dialog|confirm", R"({"message":"q","kind":1})",
       "invalid args `kind` for command `dialog|confirm`: invalid type: integer `1`, expected a dialog kind"},
      {"dialog|ask", R"({"message":"q","noButtonLabel":false})",
       "invalid args `noButtonLabel` for command `dialog|ask`: invalid type: boolean `false`, expected a "
       "string"},
      {"dialog|message", R"({"message":"m","buttons":"Maybe"})",
       "invalid args `buttons` for command `dialog|message`: unknown variant `Maybe`, expected one of `Ok`, "
       "`OkCancel`, `YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, `YesNoCancelCustom`"},
      {"dialog|message", R"({"message":"m","buttons":{"OkCancelCustom":["Go"]}})",
       "invalid args `buttons` for command `dialog|message`: invalid length 1, expected an array of length "
       "2"},
      {"dialog|message", R"({"message":"m","buttons":{"OkCustom":"a","YesNo":null}})",
       "invalid args `buttons` for command `dialog|message`: invalid value: map, expected map with a single "
       "key"},
      {"dialog|message", R"({"message":"m","buttons":"OkCustom"})",
       "invalid args `buttons` for command `dialog|message`: invalid type: unit variant, expected newtype "
       "variant"},
      {"dialog|message", R"({"message":"m","buttons":3})",
       "invalid args `buttons` for command `dialog|message`: invalid type: integer `3`, expected message "
       "dialog buttons"},
      {"dialog|open", R"({"options":{"multiple":"yes"}})",
       "invalid args `options` for command `dialog|open`: invalid type: string \"yes\", expected a boolean"},
      {"dialog|open", R"({"options":{"filters":[{"name":"LAS"}]}})",
       "invalid args `options` for command `dialog|open`: missing field `extensions`"},
      {"dialog|open", R"({"options":{"filters":{"name":"LAS","extensions":["las"]}}})",
       "invalid args `options` for command `dialog|open`: invalid type: map, expected a sequence"},
      {"dialog|save", R"({"options":"/data/out.las"})",
       "invalid args `options` for command `dialog|save`: invalid type: string \"/data/out.las\", expected "
       "struct "
       "SaveDialogOptions"},
      {"dialog|save", R"({"options":{"defaultPath":7}})",
       "invalid args `options` for command `dialog|save`: invalid type: integer `7`, expected a string"},
      {"dialog|pick", "{}", "Command dialog|pick is not available in this application"},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT, so the trace is what tells a maintainer which command and JSON
    // failed.
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.args));
    EXPECT_EQ(describe(read_dialog_request(c.command, json::Value::parse(c.args))), c.request);
  }
  // A bytes payload has no named keys, so the first required key (message) is the one reported.
  EXPECT_EQ(describe(read_dialog_request("dialog|ask", Bytes{1, 2})),
            "invalid args `message` for command `dialog|ask`: command dialog|ask expected a value for key "
            "message but "
            "the IPC call used a bytes payload");
}

TEST(Dialogs, AnswersMadeOfWhatTheUserChose) {
  const auto message = [](const char* command, const char* args) {
    return std::get<MessageDialog>(*read_dialog_request(command, json::Value::parse(args)));
  };
  // The dialogs are built through read_dialog_request, so each answer comes from the same button
  // lists a real request would carry.
  const MessageDialog three = message("dialog|message", R"({"message":"m","buttons":"YesNoCancel"})");
  const MessageDialog custom =
      message("dialog|message", R"({"message":"m","buttons":{"OkCancelCustom":["Go","Stop"]}})");
  const MessageDialog ok = message("dialog|message", R"({"message":"m"})");
  const MessageDialog ask =
      message("dialog|ask", R"({"message":"q","yesButtonLabel":"Delete","noButtonLabel":"Keep"})");
  const MessageDialog confirm = message("dialog|confirm", R"({"message":"q"})");
  struct Case {
    // This is a reference, and it stays valid only because the named dialogs above outlive the
    // case array.
    const MessageDialog& dialog;
    std::optional<std::size_t> chosen;  // none: the dialog was closed
    const char* answer;
  };
  // Closing the dialog answers with the last button: "Cancel" for YesNoCancel, "Stop" for the
  // custom pair and "Ok" for the single button. Yes-no dialogs answer true only for index 0, so
  // closing, index 1, or an out-of-range index such as 7 all give false.
  const Case cases[] = {
      {three, 0, R"("Yes")"},
      {three, 1, R"("No")"},
      {three, 2, R"("Cancel")"},
      {three, std::nullopt, R"("Cancel")"},
      {custom, 0, R"("Go")"},
      {custom, std::nullopt, R"("Stop")"},
      {ok, std::nullopt, R"("Ok")"},
      {ask, 0, "true"},
      {ask, 1, "false"},
      {ask, std::nullopt, "false"},
      {confirm, 0, "true"},
      {confirm, std::nullopt, "false"},
      {confirm, 7, "false"},
  };
  // The answers are compared as dumped JSON, so a string answer keeps its quotes.
  for (const auto& c : cases) EXPECT_EQ(message_dialog_answer(c.dialog, c.chosen).dump(), c.answer);

  const auto file = [](const char* command, const char* args) {
    return std::get<FileDialog>(*read_dialog_request(command, json::Value::parse(args)));
  };
  // A single-file dialog answers with one string and a multiple dialog with an array. When no path
  // was chosen, both answer null.
  const FileDialog one = file("dialog|open", "{}");
  const FileDialog many = file("dialog|open", R"({"options":{"multiple":true}})");
  const FileDialog save = file("dialog|save", "{}");
  // An empty selection gives null, not an empty string or array.
  EXPECT_EQ(file_dialog_answer(one, {}).dump(), "null");
  EXPECT_EQ(file_dialog_answer(one, {"/a.las"}).dump(), R"("/a.las")");
  EXPECT_EQ(file_dialog_answer(many, {}).dump(), "null");
  EXPECT_EQ(file_dialog_answer(many, {"/a.las", "/b.las"}).dump(), R"(["/a.las","/b.las"])");
  // A save dialog answers with one string, like a single open.
  EXPECT_EQ(file_dialog_answer(save, {"/out.copc.laz"}).dump(), R"("/out.copc.laz")");
}

TEST(Dialogs, WhereFileDialogsStartAndWhatTheirFiltersMatch) {
  // A real directory is needed so that the "existing folder" case can be told apart from the
  // missing one.
  test::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  const std::string root = dir.path().string();
  struct Case {
    std::optional<std::string> default_path;
    std::optional<std::string> folder, name;
  };
  // An absent or empty path gives neither part. An existing directory gives only a folder. A file
  // path inside an existing folder gives the folder and the name, even if the file is not there
  // yet. A path ending in "/" is kept whole as the folder even when it is missing. A relative path
  // gives only the name.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {root + "/folder", root + "/folder", std::nullopt},                 // an existing folder: shown
      {root + "/folder/out.copc.laz", root + "/folder", "out.copc.laz"},  // a file there, or to be
      {root + "/missing/", root + "/missing/", std::nullopt},
      {"out.copc.laz", std::nullopt, "out.copc.laz"},  // relative: the name alone
  };
  for (const auto& c : cases) {
    // A fresh dialog is used each time, so default_path is the only input that differs between
    // cases.
    FileDialog dialog;
    dialog.default_path = c.default_path;
    const StartLocation at = start_location(dialog);
    EXPECT_EQ(at.folder, c.folder) << c.default_path.value_or("(none)");
    EXPECT_EQ(at.name, c.name) << c.default_path.value_or("(none)");
  }
  // Each letter becomes a bracket of its lower and upper case, so the glob matches regardless of
  // case, and "*." is put in front.
  EXPECT_EQ(extension_pattern("las"), "*.[lL][aA][sS]");
  // Dots inside a multi-part extension stay literal; only letters are bracketed.
  EXPECT_EQ(extension_pattern("Copc.LAZ"), "*.[cC][oO][pP][cC].[lL][aA][zZ]");
  // A lone "*" is passed through unchanged rather than turned into "*.[*]".
  EXPECT_EQ(extension_pattern("*"), "*");
  // The glob metacharacters *, ? and [ are each wrapped in brackets so they match literally, while
  // digits pass unchanged.
  EXPECT_EQ(extension_pattern("a*?[1"), "*.[aA][*][?][[]1");
}

}  // namespace
}  // namespace zavo::app
