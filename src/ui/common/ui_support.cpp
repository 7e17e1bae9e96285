/*
 * Supplies shared dialog and widget helpers: message boxes driven by MB_ button bits, file and
 * folder choosers that remember the last folder, a text prompt and CSV saving. It also covers
 * accessible names, X11 title-bar hints, escaping of device-supplied text, an eliding label, a
 * wait cursor and size-bounded JPEG banner decoding. Message boxes, choosers, prompts and opened
 * files each have a scripted mode kept in function-local statics. Enable clears and switches it
 * on, Answer queues replies, and the recorded calls can be read back, so tests run with no modal
 * window. ChooseFile and AskText draw from one answer queue, so scripted answers must be queued in
 * call order.
 */
#include "ui/common/ui_support.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QUrl>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QGridLayout>
#include <QSpacerItem>
#include <QStyle>

#include "host/settings.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <QEvent>
#include <QGuiApplication>
#include <xcb/xcb.h>

#include <jpeglib.h>

#include "common/safe_file.h"
#include "common/trace.h"

namespace orv::ui {

namespace {

// Queued answers are consumed front first, and every shown message is recorded whether or not an
// answer was waiting.
struct ScriptState {
  bool enabled = false;
  std::deque<int> answers;
  std::vector<ShownMessage> shown;
};
ScriptState& Script() {
  static ScriptState s;
  return s;
}

// Used when the script has no answer queued: Yes for a box offering Yes and No, otherwise the
// first set bit going up from MB_OK to MB_IGNORE, and MB_OK when none is set.
int DefaultAnswer(int buttons) {
  if ((buttons & MB_YES) && (buttons & MB_NO)) return MB_YES;
  for (int bit = MB_OK; bit <= MB_IGNORE; bit <<= 1)
    if (buttons & bit) return bit;
  return MB_OK;
}

// What closing a box without a button counts as: Cancel when offered, else No when offered, else
// MB_OK, even when OK is not among the buttons.
int EscapeAnswer(int buttons) {
  if (buttons & MB_CANCEL) return MB_CANCEL;
  if (buttons & MB_NO) return MB_NO;
  return MB_OK;
}

struct ButtonMap {
  int bit;
  QMessageBox::StandardButton qt;
};
// Order matters: ShowMessage makes the first entry present in the buttons the default, so OK comes
// before Cancel and Yes before No.
constexpr ButtonMap kButtons[] = {
    {MB_OK, QMessageBox::Ok},         {MB_CANCEL, QMessageBox::Cancel},
    {MB_YES, QMessageBox::Yes},       {MB_NO, QMessageBox::No},
    {MB_ABORT, QMessageBox::Abort},   {MB_RETRY, QMessageBox::Retry},
    {MB_IGNORE, QMessageBox::Ignore},
};

}  // namespace

namespace {
// asked records each chooser request and opened each path given to OpenTextFile. answers feeds
// both ChooseFile and AskText.
struct FileScriptState {
  bool enabled = false;
  std::deque<QString> answers;
  std::vector<FileChoice> asked;
  std::vector<QString> opened;
};
FileScriptState& Files() {
  static FileScriptState s;
  return s;
}

// The chooser asks the close-query rule before it accepts a choice. Qt's own
// dialog keeps itself open on a No; a desktop dialog has closed by then and
// is shown again at the refused path.
class TFileDialog : public QFileDialog {
 public:
  // A folder choice shows only directories and ignores filter and suffix. A save choice skips Qt's
  // own overwrite question whenever canClose is set.
  TFileDialog(QWidget* parent, const FileChoice& c, const QString& start)
      : QFileDialog(parent, c.caption, start), c_(c) {
    setAcceptMode(c.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    if (c.folder) {
      setFileMode(QFileDialog::Directory);
      setOption(QFileDialog::ShowDirsOnly, true);
    } else {
      setFileMode(c.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
      // The close-query rule asks about missing files itself.
      if (c.canClose && !c.save) setFileMode(QFileDialog::AnyFile);
      if (c.save) setOption(QFileDialog::DontConfirmOverwrite, c.canClose != nullptr);
      setNameFilters(NameFilters(c.filter));
      setDefaultSuffix(c.defaultSuffix);
    }
  }
  // Qt's own dialog asks canClose here with the first selected file; a refusal returns without
  // accepting, so the dialog stays open. asked_ tells ChooseFile the rule has already run.
  void accept() override {
    const QStringList files = selectedFiles();
    asked_ = true;
    if (c_.canClose && !files.isEmpty() && !c_.canClose(files.front())) return;
    QFileDialog::accept();
  }
  bool Asked() const { return asked_; }

 private:
  FileChoice c_;
  bool asked_ = false;
};

constexpr const char* kLastFolder = "Last Folder";

// The stored folder is used only while it still names a directory; a registry failure or a
// vanished folder falls back to the working directory.
QString LastFolder() {
  try {
    const QString stored = QString::fromStdString(ReadRegString(szRegKeySystem, kLastFolder, ""));
    if (!stored.isEmpty() && QFileInfo(stored).isDir()) return stored;
  } catch (const std::exception&) {
  }
  return QDir::currentPath();
}

void RememberFolder(const QString& path, bool isFolder) {
  // Stores the chosen folder itself, or the folder holding the chosen file, as an absolute path.
  const QString folder = isFolder ? QDir(path).absolutePath() : QFileInfo(path).absolutePath();
  try {
    WriteRegString(szRegKeySystem, kLastFolder, folder.toStdString());
  } catch (const std::exception&) {
    // Only a convenience: the choice itself stands.
  }
}

// Where the dialog opens: `directory` when it names a folder or a path in
// one, else the last folder (with `directory` as the proposed file name).
QString StartPath(const FileChoice& c) {
  if (c.directory.isEmpty()) return LastFolder();
  const QFileInfo info(c.directory);
  // An absolute path is used as given; a relative one is joined to the last folder, so "plan.csv"
  // opens there with that name proposed.
  if (info.isAbsolute()) return c.directory;
  return QDir(LastFolder()).filePath(c.directory);
}
}  // namespace

QIcon CommandIcon(const char* themeName, QStyle::StandardPixmap fallback) {
  // Qt's own pictures stand in where the desktop has no icon theme.
  return QIcon::fromTheme(QString::fromLatin1(themeName), QApplication::style()->standardIcon(fallback));
}

// Turns "name|pattern|name|pattern" into Qt filters, appending the pattern in parentheses only
// when the name has none. "CSV|*.csv" gives "CSV (*.csv)", while "Address plan (*.csv)|*.csv"
// stays "Address plan (*.csv)". A trailing unpaired part is dropped, and a filter with no pair is
// used whole.
QStringList NameFilters(const QString& filter) {
  QStringList out;
  const QStringList parts = filter.split('|');
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    const QString& name = parts[i];
    out << (name.contains('(') ? name : name + " (" + parts[i + 1] + ")");
  }
  if (out.isEmpty() && !filter.isEmpty()) out << filter;
  return out;
}

// Returns the chosen path, or an empty string on cancel. In scripted mode each queued answer is
// tried against canClose in turn; an empty answer cancels, and running out of answers also gives
// empty. Otherwise the dialog reopens at a refused path until a choice passes or is cancelled, and
// only an accepted choice updates the last folder.
QString ChooseFile(QWidget* parent, const FileChoice& choice) {
  ORV_TRACE("ChooseFile");
  FileScriptState& s = Files();
  if (s.enabled) {
    s.asked.push_back(choice);
    while (!s.answers.empty()) {
      QString path = s.answers.front();
      s.answers.pop_front();
      if (path.isEmpty()) return QString();
      if (!choice.canClose || choice.canClose(path)) return path;
    }
    return QString();
  }
  QString start = StartPath(choice);
  for (;;) {
    TFileDialog dialog(parent, choice, start);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    const QString path = dialog.selectedFiles().front();
    // When accept never ran, the rule is asked here, and a refusal reopens the dialog at that
    // path.
    if (!dialog.Asked() && choice.canClose && !choice.canClose(path)) {
      start = path;
      continue;
    }
    RememberFolder(path, choice.folder);
    return path;
  }
}

QString ChooseFolder(QWidget* parent, const QString& caption) {
  FileChoice c;
  c.caption = caption;
  c.folder = true;
  return ChooseFile(parent, c);
}

void FileScript::Enable() {
  Files() = FileScriptState{};
  Files().enabled = true;
}
void FileScript::Disable() { Files() = FileScriptState{}; }
bool FileScript::Enabled() { return Files().enabled; }
void FileScript::Answer(const QString& path) { Files().answers.push_back(path); }
std::vector<FileChoice>& FileScript::Asked() { return Files().asked; }
std::vector<QString>& FileScript::Opened() { return Files().opened; }

void OpenTextFile(const QString& path) {
  // In scripted mode the path is recorded instead of being handed to the desktop's default
  // application.
  if (Files().enabled) {
    Files().opened.push_back(path);
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// contents is called only after a path is chosen, so nothing is built on cancel. A write failure
// is reported with the path and error text and returns false.
bool SaveCsvFile(QWidget* parent, const QString& caption, const QString& what,
                 const std::function<std::string()>& contents) {
  FileChoice c;
  c.caption = caption;
  c.filter = "CSV file (*.csv)|*.csv";
  c.defaultSuffix = "csv";
  c.save = true;
  const QString path = ChooseFile(parent, c);
  if (path.isEmpty()) return false;
  std::string error;
  if (ReplaceFileContents(QFile::encodeName(path).toStdString(), contents(), 0666, &error)) return true;
  ShowMessage(parent, what + " could not be saved to " + path + ":\n" + QString::fromStdString(error), "Error",
              MsgIcon::Error, MB_OK);
  return false;
}

// Cancel, an empty reply and a scripted call with no queued answer all come back as an empty
// string, so callers cannot tell them apart.
QString AskText(QWidget* parent, const QString& caption, const QString& label, const QString& initial) {
  FileScriptState& s = Files();
  if (s.enabled) {
    if (s.answers.empty()) return QString();
    QString a = s.answers.front();
    s.answers.pop_front();
    return a;
  }
  bool ok = false;
  const QString text = QInputDialog::getText(parent, caption, label, QLineEdit::Normal, initial, &ok);
  return ok ? text : QString();
}

// A null widget does nothing. The name always becomes the accessible name, and it becomes the
// tooltip only when the widget has neither a tooltip nor a text property, as with icon-only
// widgets.
void SetAccessible(QWidget* widget, const QString& name) {
  if (!widget) return;
  widget->setAccessibleName(name);
  if (widget->toolTip().isEmpty() && widget->property("text").toString().isEmpty()) widget->setToolTip(name);
}

// Enable and Disable both reset queued answers and recorded messages; Clear empties them but keeps
// the mode.
void MessageScript::Enable() {
  Script() = ScriptState{};
  Script().enabled = true;
}
void MessageScript::Disable() { Script() = ScriptState{}; }
bool MessageScript::Enabled() { return Script().enabled; }
void MessageScript::Answer(int button) { Script().answers.push_back(button); }
std::vector<ShownMessage>& MessageScript::Shown() { return Script().shown; }
void MessageScript::Clear() {
  Script().answers.clear();
  Script().shown.clear();
}

// Returns the MB_ bit of the button pressed, and zero buttons mean MB_OK. In scripted mode the
// call is recorded and answered from the queue, or by DefaultAnswer when the queue is empty,
// without any window.
int ShowMessage(QWidget* parent, const QString& text, const QString& caption, MsgIcon icon,
                int buttons) {
  ORV_TRACE("ShowMessage");
  if (buttons == 0) buttons = MB_OK;
  ScriptState& s = Script();
  if (s.enabled) {
    s.shown.push_back({text, caption, icon, buttons});
    if (s.answers.empty()) return DefaultAnswer(buttons);
    int answer = s.answers.front();
    s.answers.pop_front();
    return answer;
  }

  QMessageBox box(parent);
  // Plain text format shows angle brackets and ampersands in the text literally.
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.setWindowTitle(caption.isEmpty() ? QCoreApplication::applicationName() : caption);
  switch (icon) {
    case MsgIcon::None: box.setIcon(QMessageBox::NoIcon); break;
    case MsgIcon::Information: box.setIcon(QMessageBox::Information); break;
    case MsgIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    case MsgIcon::Error: box.setIcon(QMessageBox::Critical); break;
    case MsgIcon::Question: box.setIcon(QMessageBox::Question); break;
  }
  QMessageBox::StandardButtons set;
  for (const ButtonMap& b : kButtons)
    if (buttons & b.bit) set |= b.qt;
  box.setStandardButtons(set);
  // The default is the first kButtons entry that is offered, replaced by No when MB_DEFNO comes
  // together with MB_NO.
  for (const ButtonMap& b : kButtons)
    if (buttons & b.bit) {
      box.setDefaultButton(b.qt);
      break;
    }
  if ((buttons & MB_DEFNO) && (buttons & MB_NO)) box.setDefaultButton(QMessageBox::No);
  // The escape answer is bound to Esc only when its button is offered; for MB_YESNO that is No.
  const int escape = EscapeAnswer(buttons);
  for (const ButtonMap& b : kButtons)
    if (b.bit == escape && (buttons & b.bit)) box.setEscapeButton(b.qt);
  // A window manager cuts a title wider than the box; leave room for it and
  // for the frame's buttons.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    // The spacer is the title's pixel width plus 120, in a new row spanning all columns, so the
    // box is at least that wide.
    const int titleWidth = box.fontMetrics().horizontalAdvance(box.windowTitle()) + 120;
    grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(),
                  0, 1, grid->columnCount());
  }
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  // A box closed with no matching button returns the escape answer; for an OK-only box that is
  // MB_OK.
  for (const ButtonMap& b : kButtons)
    if ((buttons & b.bit) && clicked && clicked == box.button(b.qt)) return b.bit;
  return escape;
}

void ShowException(QWidget* parent, const std::exception& e) {
  // The exception text is read as local 8-bit, and the empty caption makes the application name
  // the title.
  ShowMessage(parent, QString::fromLocal8Bit(e.what()), QString(), MsgIcon::Error, MB_OK);
}

namespace {
// Writes _MOTIF_WM_HINTS with explicit functions and decorations.
class MotifHints : public QObject {
 public:
  MotifHints(QObject* parent, bool closeBox) : QObject(parent), closeBox_(closeBox) {}
  // Writes the hints on each Show event of the widget it filters, and returns false so the event
  // still reaches that widget.
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Show) Write(static_cast<QWidget*>(watched));
    return false;
  }

 private:
  void Write(QWidget* w) const {
    // Outside X11, or without its connection, nothing is written.
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* c = x11->connection();
    static const char kName[] = "_MOTIF_WM_HINTS";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
    if (!atom) return;
    // The five values are the hint flags, the allowed functions, the decorations and two zero
    // fields. Move is always allowed and border and title are always drawn; close and the window
    // menu come only with a close box.
    enum : uint32_t { kFunctions = 1, kDecorations = 2, kFuncMove = 4, kFuncClose = 32 };
    enum : uint32_t { kDecorBorder = 2, kDecorTitle = 8, kDecorMenu = 16 };
    const uint32_t hints[5] = {kFunctions | kDecorations, kFuncMove | (closeBox_ ? kFuncClose : 0u),
                               kDecorBorder | kDecorTitle | (closeBox_ ? kDecorMenu : 0u), 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(w->winId()), atom->atom, atom->atom,
                        32, 5, hints);
    xcb_flush(c);
    // xcb allocates the atom reply, and the caller releases it with free.
    std::free(atom);
  }
  bool closeBox_;
};
}  // namespace

// CustomizeWindowHint stops Qt from adding its default title buttons, so only the title is
// requested, plus close and the system menu for CloseOnly. The filter is parented to the dialog
// and deleted with it.
void SetTitleButtons(QWidget* dialog, TitleButtons buttons, Qt::WindowFlags extra) {
  Qt::WindowFlags f = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | extra;
  if (buttons == TitleButtons::CloseOnly) f |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  dialog->setWindowFlags(f);
  dialog->installEventFilter(new MotifHints(dialog, buttons == TitleButtons::CloseOnly));
}

QString DeviceText(const std::string& bytes) {
  const QString decoded = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QString out;
  out.reserve(decoded.size());
  for (const QChar c : decoded) {
    const char16_t u = c.unicode();
    const bool control = u < 0x20 || (u >= 0x7F && u <= 0x9F);
    const bool bidi = u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
                      (u >= 0x2066 && u <= 0x2069);
    if (control) out += QString::asprintf("\\x%02X", static_cast<unsigned>(u));
    else if (bidi) out += QString::asprintf("\\u%04X", static_cast<unsigned>(u));
    else out += c;
  }
  return out;
}

QString PlainToolTip(const QString& text) {
  // Empty stays empty, so no tooltip is set. Otherwise the text is HTML-escaped, its newlines
  // become <br>, and it sits in a pre-whitespace paragraph so runs of spaces are kept.
  if (text.isEmpty()) return text;
  return "<p style='white-space:pre'>" + text.toHtmlEscaped().replace('\n', "<br>") + "</p>";
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setText(text);
}

void ElidedLabel::setText(const QString& text) {
  QLabel::setText(text);
  setToolTip(PlainToolTip(text));
  SetAccessible(this, text);
}

QSize ElidedLabel::minimumSizeHint() const {
  // The minimum width is two ellipses wide, so layouts may shrink the label well below its text;
  // paintEvent then elides.
  return {fontMetrics().horizontalAdvance(QStringLiteral("...")) * 2, QLabel::minimumSizeHint().height()};
}

// Draws the text cut at the right with an ellipsis to fit the contents rect; the tooltip set by
// setText keeps the full text.
void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = contentsRect();
  p.setPen(palette().color(foregroundRole()));
  p.drawText(r, static_cast<int>(alignment()), fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
}

// A wait cursor is shown for the guard's lifetime; nested guards stack, and each destructor
// removes one.
HourglassGuard::HourglassGuard() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
HourglassGuard::~HourglassGuard() { QApplication::restoreOverrideCursor(); }

// ---- JPEG decoding ------------------------------------------------------

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it
// jumps back to the decoder's set-up point. Only plain data lives in the frame
// between setjmp and longjmp; everything with a destructor is held through a
// pointer that does not change after setjmp.
struct JpegErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

extern "C" void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

extern "C" void JpegSilentMessage(j_common_ptr) {}

// DecodeJpeg allocates this on the heap, so its address stays fixed across setjmp. created makes
// the destructor skip a decompressor that was never created.
struct DecodeState {
  jpeg_decompress_struct cinfo{};
  JpegErrorMgr err{};
  QImage image;
  bool created = false;
  ~DecodeState() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Returns false on any libjpeg error, through the longjmp back to setjmp. It also fails on a bad
// header, a zero or over-kMaxBannerPixels size, output without three components, a failed image
// allocation, a short scanline read, or any warning. The caller's DecodeState cleans up in every
// case.
bool DecodeInto(DecodeState* st, const unsigned char* data, size_t size) {
  st->cinfo.err = jpeg_std_error(&st->err.pub);
  st->err.pub.error_exit = JpegErrorExit;
  st->err.pub.output_message = JpegSilentMessage;
  // setjmp comes after the error handlers are installed and before the first libjpeg call that can
  // fail.
  if (setjmp(st->err.jump)) return false;

  jpeg_create_decompress(&st->cinfo);
  st->created = true;
  jpeg_mem_src(&st->cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&st->cinfo, TRUE) != JPEG_HEADER_OK) return false;
  st->cinfo.out_color_space = JCS_RGB;
  // The product is taken in 64 bits so it cannot wrap: 65535 by 65535 is about 4.3 billion pixels.
  // It is checked before any pixel memory is allocated.
  const unsigned long long pixels =
      static_cast<unsigned long long>(st->cinfo.image_width) * st->cinfo.image_height;
  if (pixels == 0 || pixels > kMaxBannerPixels) return false;
  jpeg_start_decompress(&st->cinfo);
  if (st->cinfo.output_components != 3) return false;
  st->image = QImage(static_cast<int>(st->cinfo.output_width),
                     static_cast<int>(st->cinfo.output_height), QImage::Format_RGB888);
  if (st->image.isNull()) return false;
  while (st->cinfo.output_scanline < st->cinfo.output_height) {
    // Each scanline is decoded straight into its QImage row, whose RGB888 layout matches three
    // output components.
    JSAMPROW row = st->image.scanLine(static_cast<int>(st->cinfo.output_scanline));
    if (jpeg_read_scanlines(&st->cinfo, &row, 1) != 1) return false;
  }
  // A truncated stream is padded by the library with a warning; treat it as
  // corrupt rather than showing a half-grey banner.
  if (st->err.pub.num_warnings > 0) return false;
  // Decompression is finished only on success; on failure, jpeg_destroy_decompress in the
  // destructor also releases a decompression left mid-way.
  jpeg_finish_decompress(&st->cinfo);
  return true;
}

}  // namespace

QImage DecodeJpeg(const unsigned char* data, size_t size) {
  // Null or empty input, or more than kMaxBannerBytes, gives a null image, as does any decode
  // failure.
  if (!data || size == 0 || size > kMaxBannerBytes) return QImage();
  auto st = std::make_unique<DecodeState>();
  if (!DecodeInto(st.get(), data, size)) return QImage();
  return std::move(st->image);
}

QImage LoadBanner(const QString& path) {
  ORV_TRACE("LoadBanner");
  // Never blocks the start on a FIFO or device at the banner's name.
  std::string bytes, error;
  // The read is capped at kMaxBannerBytes, and any result other than Ok gives a null image.
  if (ReadRegularFile(QFile::encodeName(path).toStdString(), kMaxBannerBytes, &bytes, &error) != FileRead::Ok)
    return QImage();
  return DecodeJpeg(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

QString AppPath() {
  QString path = QCoreApplication::applicationDirPath();
  // The trailing slash lets callers append a file name directly.
  if (!path.endsWith('/')) path += '/';
  return path;
}

}  // namespace orv::ui
