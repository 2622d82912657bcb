/*
 * Turns the page's dialog calls into requests the shell can show, and turns the user's choice back
 * into the page's answer. read_dialog_request sends the file commands to read_file_dialog and the
 * message commands to read_message. Both read the arguments through Arguments and the JSON readers
 * here, and fill in defaults such as the product name as title. The shell shows the resulting
 * MessageDialog or FileDialog, using start_location and extension_pattern to set its folder and
 * filters. It then gives what was chosen to message_dialog_answer or file_dialog_answer, and no
 * state is kept between calls.
 */
#include "app/dialogs.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>

#include "app/config.hpp"

namespace zavo::app {
namespace {

namespace fs = std::filesystem;

// `read` for a value that may be null (not given).
template <class T, class F>
auto nullable(F read) {
  // Wraps a reader so that a member may be JSON null as well as a value.
  return [read](const json::Value& value) { return json::read_optional<T>(value, read); };
}

// Only JSON booleans are accepted: 0, 1 and "true" are type errors.
json::Read<bool> read_bool(const json::Value& value) {
  if (!value.is_boolean()) return std::unexpected(json::invalid_type(value, "a boolean"));
  return value.get<bool>();
}

json::Read<std::vector<std::string>> read_strings(const json::Value& value) {
  return json::read_sequence<std::string>(value, json::read_string);
}

std::string unknown_variant(std::string_view found, std::string_view expected) {
  return fmt::format("unknown variant `{}`, expected one of {}", found, expected);
}

json::Read<MessageKind> read_kind(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a dialog kind"));
  const auto& text = value.get_ref<const std::string&>();
  // The names are lower case and must match exactly, so "Info" is an unknown variant.
  if (text == "info") return MessageKind::Info;
  if (text == "warning") return MessageKind::Warning;
  if (text == "error") return MessageKind::Error;
  return std::unexpected(unknown_variant(text, "`info`, `warning`, `error`"));
}

// A standard button carries the answer word for the desktop to phrase, while a custom one carries
// the page's label, shown as written.
MessageButton standard(std::string answer) {
  return {std::move(answer), false};
}
MessageButton custom(std::string label) {
  return {std::move(label), true};
}

constexpr std::string_view kButtonVariants =
    "`Ok`, `OkCancel`, `YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, `YesNoCancelCustom`";

// A set of buttons: one of four named sets, or the page's own labels for one of three.
json::Read<std::vector<MessageButton>> read_buttons(const json::Value& value) {
  // A bare string names a set without labels. The three custom sets need their labels and so fail
  // when given as a string.
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (name == "Ok") return std::vector{standard("Ok")};
    if (name == "OkCancel") return std::vector{standard("Ok"), standard("Cancel")};
    if (name == "YesNo") return std::vector{standard("Yes"), standard("No")};
    if (name == "YesNoCancel") return std::vector{standard("Yes"), standard("No"), standard("Cancel")};
    if (name == "OkCustom" || name == "OkCancelCustom" || name == "YesNoCancelCustom")
      return std::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
    return std::unexpected(unknown_variant(name, kButtonVariants));
  }
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "message dialog buttons"));
  // An object must hold exactly one key, the set's name, whose value gives the labels.
  // {"OkCancelCustom": ["Save", "Discard"]} gives two custom buttons, while {"Ok": null} fails
  // because Ok takes no labels.
  if (value.size() != 1) return std::unexpected(json::invalid_value(value, "map with a single key"));
  const auto member = value.begin();
  const std::string& name = member.key();
  const json::Value& labels = member.value();
  std::vector<MessageButton> buttons;
  if (name == "OkCustom") {
    auto label = json::read_string(labels);
    if (!label) return std::unexpected(label.error());
    buttons.push_back(custom(std::move(*label)));
  } else if (name == "OkCancelCustom") {
    // read_array's count sets how many labels are read: two for OkCancelCustom, three for
    // YesNoCancelCustom.
    auto two = json::read_array<std::string, 2>(labels, json::read_string);
    if (!two) return std::unexpected(two.error());
    for (auto& label : *two) buttons.push_back(custom(std::move(label)));
  } else if (name == "YesNoCancelCustom") {
    auto three = json::read_array<std::string, 3>(labels, json::read_string);
    if (!three) return std::unexpected(three.error());
    for (auto& label : *three) buttons.push_back(custom(std::move(label)));
  } else if (name == "Ok" || name == "OkCancel" || name == "YesNo" || name == "YesNoCancel") {
    return std::unexpected(std::string("invalid type: newtype variant, expected unit variant"));
  } else {
    return std::unexpected(unknown_variant(name, kButtonVariants));
  }
  return buttons;
}

// A button of a named set, or the page's label for it.
MessageButton labelled(const std::optional<std::string>& label, std::string answer) {
  // With a label the button is custom and its answer is the label itself; without one it is the
  // standard word.
  return label ? custom(*label) : standard(std::move(answer));
}

std::expected<MessageDialog, std::string> read_message(std::string_view command, const Arguments& args) {
  MessageDialog dialog;
  auto message = args.required<std::string>("message", json::read_string);
  if (!message) return std::unexpected(message.error());
  dialog.message = std::move(*message);
  auto title = args.optional<std::string>("title", json::read_string);
  if (!title) return std::unexpected(title.error());
  // A missing title falls back to the product name, and a missing kind stays empty for the shell
  // to choose.
  dialog.title = title->value_or(std::string(kProductName));
  auto kind = args.optional<MessageKind>("kind", read_kind);
  if (!kind) return std::unexpected(kind.error());
  dialog.kind = *kind;
  // The labels in the order they are read; the first failing one is reported.
  const auto labels = [&](std::initializer_list<std::string_view> keys)
      -> std::expected<std::vector<std::optional<std::string>>, std::string> {
    std::vector<std::optional<std::string>> read;
    for (const std::string_view key : keys) {
      auto label = args.optional<std::string>(key, json::read_string);
      if (!label) return std::unexpected(label.error());
      read.push_back(std::move(*label));
    }
    return read;
  };
  if (command == "dialog|message") {
    auto ok = labels({"okButtonLabel"});
    if (!ok) return std::unexpected(ok.error());
    // buttons is read after okButtonLabel, and when both are given buttons wins: okButtonLabel
    // shapes only the single default Ok button.
    auto buttons = args.optional<std::vector<MessageButton>>("buttons", read_buttons);
    if (!buttons) return std::unexpected(buttons.error());
    dialog.buttons = buttons->has_value() ? std::move(**buttons) : std::vector{labelled((*ok)[0], "Ok")};
    return dialog;
  }
  // ask and confirm answer a boolean, so their buttons' answer strings never reach the page.
  dialog.answers_yes_no = true;
  if (command == "dialog|ask") {
    auto read = labels({"yesButtonLabel", "noButtonLabel", "okButtonLabel", "cancelButtonLabel"});
    if (!read) return std::unexpected(read.error());
    const auto& l = *read;
    // The yes and no labels fall back to okButtonLabel and cancelButtonLabel: with only
    // okButtonLabel "Go" the buttons are a custom "Go" and a standard "No".
    dialog.buttons = {labelled(l[0] ? l[0] : l[2], "Yes"), labelled(l[1] ? l[1] : l[3], "No")};
    return dialog;
  }
  auto read = labels({"okButtonLabel", "cancelButtonLabel"});
  if (!read) return std::unexpected(read.error());
  // For confirm, Ok comes first and Cancel last, so closing the dialog answers false.
  dialog.buttons = {labelled((*read)[0], "Ok"), labelled((*read)[1], "Cancel")};
  return dialog;
}

// The options of the file dialogs, every member optional.
struct FileOptions {
  std::optional<std::string> title;
  std::optional<std::vector<FileFilter>> filters;
  std::optional<std::string> default_path;
  std::optional<bool> multiple, directory, recursive, can_create_directories;
};

const json::Field<FileFilter> kFilterFields[] = {
    json::member_field("name", &FileFilter::name, json::read_string),
    json::member_field("extensions", &FileFilter::extensions, read_strings),
};

json::Read<FileFilter> read_filter(const json::Value& value) {
  return json::read_record<FileFilter>(value, "DialogFilter", kFilterFields);
}

json::Read<std::vector<FileFilter>> read_filters(const json::Value& value) {
  return json::read_sequence<FileFilter>(value, read_filter);
}

const json::Field<FileOptions> kOpenFields[] = {
    json::member_field("title", &FileOptions::title, nullable<std::string>(json::read_string), true),
    json::member_field("filters", &FileOptions::filters, nullable<std::vector<FileFilter>>(read_filters),
                       true),
    json::member_field("defaultPath", &FileOptions::default_path, nullable<std::string>(json::read_string),
                       true),
    json::member_field("multiple", &FileOptions::multiple, nullable<bool>(read_bool), true),
    json::member_field("directory", &FileOptions::directory, nullable<bool>(read_bool), true),
    json::member_field("recursive", &FileOptions::recursive, nullable<bool>(read_bool), true),
    json::member_field("canCreateDirectories", &FileOptions::can_create_directories,
                       nullable<bool>(read_bool), true),
};

// The save dialog accepts only title, filters, defaultPath and canCreateDirectories. These are
// picked by index (0, 1, 2 and 6) from kOpenFields, so reordering that table changes what save
// accepts.
const json::Field<FileOptions> kSaveFields[] = {
    kOpenFields[0],
    kOpenFields[1],
    kOpenFields[2],
    kOpenFields[6],
};

std::expected<FileDialog, std::string> read_file_dialog(bool save, const Arguments& args) {
  auto options = args.optional<FileOptions>("options", [save](const json::Value& value) {
    return save ? json::read_record<FileOptions>(value, "SaveDialogOptions", kSaveFields)
                : json::read_record<FileOptions>(value, "OpenDialogOptions", kOpenFields);
  });
  if (!options) return std::unexpected(options.error());
  // When options or any of its members are absent, the defaults apply: the product name as title,
  // no filters, and one file rather than a folder. can_create_directories stays unset for the
  // shell to decide.
  FileOptions given = options->value_or(FileOptions{});
  FileDialog dialog;
  dialog.save = save;
  dialog.title = given.title.value_or(std::string(kProductName));
  dialog.filters = std::move(given.filters).value_or(std::vector<FileFilter>{});
  dialog.default_path = std::move(given.default_path);
  dialog.multiple = given.multiple.value_or(false);
  dialog.directory = given.directory.value_or(false);
  dialog.recursive = given.recursive.value_or(false);
  dialog.can_create_directories = given.can_create_directories;
  return dialog;
}

}  // namespace

std::expected<DialogRequest, std::string> read_dialog_request(std::string_view command,
                                                              const CallPayload& payload) {
  const Arguments args(command, payload);
  // The two file commands and the three message commands are told apart by name; the save flag or
  // the command is passed on.
  if (command == "dialog|open" || command == "dialog|save") {
    auto dialog = read_file_dialog(command == "dialog|save", args);
    if (!dialog) return std::unexpected(dialog.error());
    return *std::move(dialog);
  }
  if (command == "dialog|message" || command == "dialog|ask" || command == "dialog|confirm") {
    auto dialog = read_message(command, args);
    if (!dialog) return std::unexpected(dialog.error());
    return *std::move(dialog);
  }
  return std::unexpected(fmt::format("Command {} is not available in this application", command));
}

events::Payload message_dialog_answer(const MessageDialog& dialog, std::optional<std::size_t> chosen) {
  // With no buttons there is nothing to choose, and the answer is null.
  if (dialog.buttons.empty()) return nullptr;
  const std::size_t closing = dialog.buttons.size() - 1;
  // A closed dialog (nullopt) or an index past the end counts as the last button. For OkCancel,
  // closing answers "Cancel"; for ask, closing answers false, since only index 0 is true.
  const std::size_t index = chosen && *chosen < dialog.buttons.size() ? *chosen : closing;
  if (dialog.answers_yes_no) return index == 0;
  return dialog.buttons[index].answer;
}

events::Payload file_dialog_answer(const FileDialog& dialog, const std::vector<std::string>& chosen) {
  if (chosen.empty()) return nullptr;
  // Save always answers one path. Open answers one path unless multiple is set; then {"/a","/b"}
  // becomes ["/a","/b"], and even a single choice is an array.
  if (!dialog.multiple || dialog.save) return chosen.front();
  events::Payload paths = events::Payload::array();
  for (const auto& path : chosen) paths.push_back(path);
  return paths;
}

StartLocation start_location(const FileDialog& dialog) {
  if (!dialog.default_path || dialog.default_path->empty()) return {};
  const fs::path path(*dialog.default_path);
  std::error_code ec;
  // An existing absolute folder is shown as it is; an error from is_directory counts as "not a
  // folder".
  if (path.is_absolute() && fs::is_directory(path, ec)) return {path.string(), std::nullopt};
  StartLocation at;
  // Otherwise "/home/u/scans/a.las" gives folder "/home/u/scans" and name "a.las", and "a.las"
  // gives only the name. "/home/u/new/" has no file name, so the path itself becomes the folder
  // and no name is proposed.
  if (path.has_filename()) at.name = path.filename().string();
  if (path.is_absolute()) at.folder = (path.has_filename() ? path.parent_path() : path).string();
  return at;
}

std::string extension_pattern(std::string_view extension) {
  // "*" alone matches every file and gets no "*." prefix.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  // Each ASCII letter becomes a bracket of both cases, and glob characters are bracketed:
  // "copc.laz" gives "*.[cC][oO][pP][cC].[lL][aA][zZ]" and "a?" gives "*.[aA][?]". Other bytes,
  // non-ASCII included, are copied unchanged.
  for (const char c : extension) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower >= 'a' && lower <= 'z') {
      pattern += {'[', lower, static_cast<char>(lower - 'a' + 'A'), ']'};
    } else if (c == '*' || c == '?' || c == '[') {
      pattern += {'[', c, ']'};  // the character itself, not a wildcard
    } else {
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace zavo::app
