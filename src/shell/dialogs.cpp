// The five dialogs, shown with GTK: the arguments are read without any window (app/dialogs.hpp), shown
// here, and answered when the user has chosen.
#include "app/dialogs.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "shell/shell.hpp"

namespace zavo::shell {
namespace {

// What a dialog keeps until the user answers: the call's responder and what was asked.
struct PendingDialog {
  app::Responder responder;
  app::DialogRequest request;
};

// A custom label as written (an underscore is no mnemonic here); a standard button in GTK's own words, as
// its dialogs word them in the user's language.
std::string button_label(const app::MessageButton& button) {
  if (button.custom) {
    std::string label;
    for (const char c : button.answer) label += c == '_' ? std::string("__") : std::string(1, c);
    return label;
  }
  const char* standard = button.answer == "Yes"      ? "_Yes"
                         : button.answer == "No"     ? "_No"
                         : button.answer == "Cancel" ? "_Cancel"
                                                     : "_OK";
  return g_dgettext("gtk30", standard);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  // Buttons answer with their index; GTK's own responses (the dialog closed) are negative.
  const auto chosen =
      response >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(response)) : std::nullopt;
  pending->responder.resolve(
      app::message_dialog_answer(std::get<app::MessageDialog>(pending->request), chosen));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(Shell& shell, std::unique_ptr<PendingDialog> pending) {
  const auto& request = std::get<app::MessageDialog>(pending->request);
  GtkMessageType type = request.answers_yes_no ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
  if (request.kind == app::MessageKind::Info) type = GTK_MESSAGE_INFO;
  if (request.kind == app::MessageKind::Warning) type = GTK_MESSAGE_WARNING;
  if (request.kind == app::MessageKind::Error) type = GTK_MESSAGE_ERROR;
  GtkWidget* dialog = gtk_message_dialog_new(shell.window, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  // The affirmative button last, where GTK's own dialogs put it, and the default.
  for (std::size_t i = request.buttons.size(); i-- > 0;)
    gtk_dialog_add_button(GTK_DIALOG(dialog), button_label(request.buttons[i]).c_str(), static_cast<gint>(i));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending.release());
  gtk_widget_show(dialog);
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f != nullptr; f = f->next) {
      chosen.emplace_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  pending->responder.resolve(app::file_dialog_answer(std::get<app::FileDialog>(pending->request), chosen));
  g_object_unref(dialog);
}

void show_file_chooser(Shell& shell, std::unique_ptr<PendingDialog> pending) {
  const auto& request = std::get<app::FileDialog>(pending->request);
  const auto action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), shell.window, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, !request.save && request.multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (request.can_create_directories)
    gtk_file_chooser_set_create_folders(chooser, *request.can_create_directories);
  const app::StartLocation start = app::start_location(request);
  if (start.folder) gtk_file_chooser_set_current_folder(chooser, start.folder->c_str());
  if (start.name && request.save) {
    gtk_file_chooser_set_current_name(chooser, start.name->c_str());
  } else if (start.name && start.folder) {
    // An open dialog selects the file the page named, when it is there.
    const auto file = std::filesystem::path(*start.folder) / *start.name;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) gtk_file_chooser_set_filename(chooser, file.c_str());
  }
  for (const app::FileFilter& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& extension : f.extensions)
      gtk_file_filter_add_pattern(filter, app::extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

bool serve_dialog_command(Shell& shell, app::Call& call) {
  if (!call.command.starts_with("dialog|")) return false;
  auto request = app::read_dialog_request(call.command, call.payload);
  if (!request) {
    call.responder.reject(std::move(request.error()));
    return true;
  }
  auto pending =
      std::make_unique<PendingDialog>(PendingDialog{std::move(call.responder), std::move(*request)});
  if (std::holds_alternative<app::FileDialog>(pending->request)) {
    show_file_chooser(shell, std::move(pending));
  } else {
    show_message(shell, std::move(pending));
  }
  return true;
}

}  // namespace zavo::shell
