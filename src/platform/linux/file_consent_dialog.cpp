#include "platform/linux/file_consent_dialog.hpp"

#include <utility>

#include "core/framework/context.hpp"
#include "core/framework/user_consent.hpp"

namespace vantorell::gtk {

namespace {

// "Attach" stays off for a moment after the dialog appears: a page that
// knows when its question comes could time it under a click the user meant
// for the page.
constexpr guint kAttachArmDelayMs = 700;

// The answer may be given twice (a response, then the dialog's end); the
// application takes the first and ignores the rest.
struct Question {
  std::function<void(bool)> answer;
  GtkWidget* attach = nullptr;
  guint arm_timer = 0;
};

gboolean arm_attach(gpointer data) {
  auto* question = static_cast<Question*>(data);
  question->arm_timer = 0;
  gtk_widget_set_sensitive(question->attach, TRUE);
  return G_SOURCE_REMOVE;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<Question*>(data)->answer(response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs when the dialog goes, answered or not (its window was destroyed).
void forget_question(gpointer data, GClosure* /*closure*/) {
  auto* question = static_cast<Question*>(data);
  if (question->arm_timer != 0) g_source_remove(question->arm_timer);
  question->answer(false);
  delete question;
}

}  // namespace

void ask_user_to_read_file(GtkWindow* parent, const std::string& path, std::function<void(bool allowed)> answer) {
  const std::string shown = framework::path_for_display(path);
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", "Attach this file?");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "The window asks to read the file\n%s\n\nAttach it only if you chose it.",
                                           shown.c_str());
  const std::string title(framework::kProductName);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* attach = gtk_dialog_add_button(GTK_DIALOG(dialog), "_Attach", GTK_RESPONSE_ACCEPT);
  // Enter or Space from someone typing in the page must not attach.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_widget_set_sensitive(attach, FALSE);

  auto* question = new Question{std::move(answer), attach};
  question->arm_timer = g_timeout_add(kAttachArmDelayMs, arm_attach, question);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), question, forget_question,
                        static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(cancel);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace vantorell::gtk
