#pragma once
// The dialog plugin's arguments and answers, without any window: what the page's framework API sends for
// its five dialogs, read into a request the shell shows, and the answer made from what the user chose.
//
//   dialog|message  {message, title, kind, okButtonLabel, buttons}   answers the chosen button's text
//   dialog|ask      {message, title, kind, yesButtonLabel, noButtonLabel}        answers true for yes
//   dialog|confirm  {message, title, kind, okButtonLabel, cancelButtonLabel}     answers true for ok
//   dialog|open     {options: {title, filters, defaultPath, multiple, directory, recursive,
//                              canCreateDirectories}}   answers a path, paths with multiple, null if
//                              cancelled
//   dialog|save     {options: {title, filters, defaultPath, canCreateDirectories}}   a path, or null
//
// kind is "info", "warning" or "error"; buttons is "Ok", "OkCancel", "YesNo", "YesNoCancel" or one of
// {"OkCustom": label}, {"OkCancelCustom": [ok, cancel]}, {"YesNoCancelCustom": [yes, no, cancel]}. Pages
// of older versions of the API send ask's labels as okButtonLabel and cancelButtonLabel: taken too.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/arguments.hpp"
#include "events/app_handle.hpp"

namespace zavo::app {

enum class MessageKind { Info, Warning, Error };

struct MessageButton {
  std::string answer;   // "Ok", "Cancel", "Yes", "No", or the page's own label
  bool custom = false;  // the page's label, shown as written; else the desktop's own wording of `answer`
};

struct MessageDialog {
  std::string message;
  std::string title;                   // the application's name unless the page gives one
  std::optional<MessageKind> kind;     // none given: the dialog's own (a question for ask and confirm)
  std::vector<MessageButton> buttons;  // the affirmative one first; closing the dialog chooses the last
  bool answers_yes_no = false;         // ask and confirm answer whether the first button was chosen
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "las", "copc.laz"; "*" for every file
};

struct FileDialog {
  bool save = false;
  std::string title;  // the application's name unless the page gives one
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
  bool multiple = false;   // open: several files (or folders)
  bool directory = false;  // open: folders instead of files
  bool recursive = false;  // open: read and checked, of no effect (the file-system scope stays as it is)
  std::optional<bool> can_create_directories;
};

using DialogRequest = std::variant<MessageDialog, FileDialog>;

// Reads a dialog command's arguments under the argument contract ("invalid args `{}` for command `{}`: {}",
// nested members by the JSON reader's rules); "Command {} is not available in this application" for a
// "dialog|" command that is none of the five.
std::expected<DialogRequest, std::string> read_dialog_request(std::string_view command,
                                                              const CallPayload& payload);

// The answer to the page when button `chosen` was pressed, or when the dialog was closed (nullopt).
events::Payload message_dialog_answer(const MessageDialog& dialog, std::optional<std::size_t> chosen);
// The answer to the page: null when nothing was chosen (cancelled), the paths with `multiple`, else the path.
events::Payload file_dialog_answer(const FileDialog& dialog, const std::vector<std::string>& chosen);

// Where a file dialog starts: the folder it shows and the name it proposes (save) or selects (open), from
// the default path: an existing folder is shown itself; anything else names a file in its parent folder (a
// relative path gives only the name).
struct StartLocation {
  std::optional<std::string> folder;
  std::optional<std::string> name;
};
StartLocation start_location(const FileDialog& dialog);

// The glob of a filter's extension, letter case ignored ("las" gives "*.[lL][aA][sS]"), as users expect of
// files named IN.LAS; "*" gives "*".
std::string extension_pattern(std::string_view extension);

}  // namespace zavo::app
