#pragma once
// Small services every window of the desktop program shares: the message box
// service (scriptable, so dialog tests can answer boxes and read what was
// shown), the hourglass guard, the banner picture and the program directory.
#include <QIcon>
#include <QImage>
#include <QStyle>
#include <QLabel>
#include <QWidget>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "inventory/io_object.h"


namespace orv::ui {

// A widget the devices' views are placed in (the main window's right-hand
// panel).
class TPanelParent : public QWidget, public TViewParent {
 public:
  using QWidget::QWidget;
};

// Icon kinds of a message box.
enum class MsgIcon { None, Information, Warning, Error, Question };

// Button sets and the results ShowMessage returns (one bit per button).
enum MsgButton : int {
  MB_OK = 0x01,
  MB_CANCEL = 0x02,
  MB_YES = 0x04,
  MB_NO = 0x08,
  MB_ABORT = 0x10,
  MB_RETRY = 0x20,
  MB_IGNORE = 0x40,
};
constexpr int MB_OKCANCEL = MB_OK | MB_CANCEL;
constexpr int MB_YESNO = MB_YES | MB_NO;
constexpr int MB_YESNOCANCEL = MB_YES | MB_NO | MB_CANCEL;
// With MB_YESNO: No is the default button, for questions that destroy
// something (Enter does not say Yes by accident).
constexpr int MB_DEFNO = 0x100;

// Shows a modal message box (the text as plain text, never as markup) and
// returns the button pressed (one MB_* value). Closing the box without a
// button gives MB_CANCEL when it has one, else MB_NO when it has one, else MB_OK.
int ShowMessage(QWidget* parent, const QString& text, const QString& caption = QString(),
                MsgIcon icon = MsgIcon::None, int buttons = MB_OK);

// A message as it was shown.
struct ShownMessage {
  QString text;
  QString caption;
  MsgIcon icon = MsgIcon::None;
  int buttons = MB_OK;
};

// Process-wide scripting hook for tests. While scripting is on no box is
// shown: every message is recorded and answered from the queue; with an empty
// queue the answer is the first button of the set in MB_* order (OK, Cancel,
// Yes, No, ...), except that a Yes/No set answers Yes.
class MessageScript {
 public:
  static void Enable();   // start scripting, clear queue and record
  static void Disable();  // back to real boxes
  static bool Enabled();
  static void Answer(int button);           // queue one answer
  static std::vector<ShownMessage>& Shown(); // every message since Enable
  static void Clear();                       // empty queue and record
};

// A file chooser: caption, a filter in the "Description|*.ext|..." form, the
// extension added to a typed name without one, the folder to start in, and
// the close-query rule (called with the chosen path; false keeps the chooser
// open for another choice).
struct FileChoice {
  QString caption;
  QString filter;
  QString defaultSuffix;
  QString directory;
  bool save = false;
  bool folder = false;  // chooses a folder (the dialog can make one)
  std::function<bool(const QString& path)> canClose;
};

// The desktop theme's icon of that standard name, else Qt's own picture.
QIcon CommandIcon(const char* themeName, QStyle::StandardPixmap fallback);

// Shows the desktop's file (or folder) dialog modally; returns the chosen
// path, or an empty text when the user cancelled. It opens in the folder of
// the last choice (stored as "Last Folder"), where `directory` names no
// folder of its own.
QString ChooseFile(QWidget* parent, const FileChoice& choice);
// The folder dialog titled `caption`.
QString ChooseFolder(QWidget* parent, const QString& caption);
// "Description|*.ext|Other|*.x" as Qt name filters ("Description (*.ext)").
QStringList NameFilters(const QString& filter);

// Scripting hook of the choosers, like MessageScript: while on, no chooser is
// shown; each choice takes paths from the queue (an empty path cancels) until
// one passes the close-query rule; an empty queue cancels.
class FileScript {
 public:
  static void Enable();
  static void Disable();
  static bool Enabled();
  static void Answer(const QString& path);
  static std::vector<FileChoice>& Asked();  // every chooser opened since Enable
  static std::vector<QString>& Opened();    // files handed to the text editor
};

// Asks for a .csv file name (caption as title) and writes contents() there
// through a temporary file (never through a link planted at the name); says
// so when it could not be written. False when cancelled or not written.
bool SaveCsvFile(QWidget* parent, const QString& caption, const QString& what,
                 const std::function<std::string()>& contents);

// Opens a text file in the desktop's default editor without waiting for it
// (recorded instead while FileScript is on).
void OpenTextFile(const QString& path);

// Asks for one line of text; empty when cancelled. While FileScript is on,
// the answer is the next queued one.
QString AskText(QWidget* parent, const QString& caption, const QString& label, const QString& initial);

// Sets the accessible name of a widget to its caption or hint, so screen
// readers and tests driving the window from outside find it.
void SetAccessible(QWidget* widget, const QString& name);

// Text that came from a device (names, addresses, versions) for a widget:
// decoded as UTF-8, with control characters shown as \xNN and the bidi
// controls (U+061C, U+200E/F, U+202A-202E, U+2066-2069) as \uXXXX, so a name
// can neither hide nor reorder the text around it.
QString DeviceText(const std::string& bytes);
// A tool tip that shows `text` as it is: Qt renders a tip that looks like
// HTML as rich text (markup, images), so the text goes escaped inside a
// paragraph that keeps its line breaks.
QString PlainToolTip(const QString& text);

// Shows an error that escaped an event handler (the application's exception
// display): its text in an error box with an OK button.
void ShowException(QWidget* parent, const std::exception& e);

// A one-line label that never widens its window: a text longer than the room
// it gets is cut with "..." and the full text is its tool tip.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = QString(), QWidget* parent = nullptr);
  void setText(const QString& text);  // hides QLabel's: keeps the tip in step
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The frame a dialog asks of the window manager: a title with no buttons, or
// a title with only the close box. Qt's own hint for "no buttons" names no
// decorations, which some window managers read as "all of them", so the
// hint is written out in full when the dialog is shown on X11.
enum class TitleButtons { None, CloseOnly };
void SetTitleButtons(QWidget* dialog, TitleButtons buttons, Qt::WindowFlags extra = {});

// Shows the wait cursor for its lifetime, on every path out of a scope.
class HourglassGuard {
 public:
  HourglassGuard();
  ~HourglassGuard();
  HourglassGuard(const HourglassGuard&) = delete;
  HourglassGuard& operator=(const HourglassGuard&) = delete;
};

// Decodes a JPEG file into an RGB image. A missing, empty, truncated or
// corrupt file (or one larger than kMaxBannerBytes or with more than
// kMaxBannerPixels pixels) gives a null image.
QImage LoadBanner(const QString& path);
QImage DecodeJpeg(const unsigned char* data, size_t size);
constexpr size_t kMaxBannerBytes = 16u * 1024u * 1024u;
constexpr unsigned long long kMaxBannerPixels = 16ull * 1024ull * 1024ull;

// The running program's directory, with a trailing '/'. Needs a
// QCoreApplication.
QString AppPath();

}  // namespace orv::ui
