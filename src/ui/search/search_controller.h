#pragma once
// A search off the window's thread. The controller owns the thread the
// search engine works on; the engine's reports and the end of the run come
// to the dialog as signals, connected queued, so the window keeps painting
// and Stop is heard while answers arrive.
#include <QObject>
#include <QString>
#include <QThread>
#include <functional>

namespace orv::ui {

class SearchController : public QObject {
  Q_OBJECT
 public:
  explicit SearchController(QObject* parent = nullptr);
  // Waits for a search under way: its owner stops it first (the engine's
  // stop token and the socket's interrupt end it within a receive).
  ~SearchController() override;

  // Runs work (storing the choices, reading the interfaces, the search) on
  // the controller's thread; ended follows, with the text of an exception
  // work raised, or empty.
  void Start(std::function<void()> work);
  bool Running() const { return thread_ != nullptr; }
  // Waits until the thread has ended (after ended).
  void Wait();

 signals:
  // The engine's progress, emitted on the searching thread.
  void progressSetup(int min, int max, int position, int step);
  void progressStep();
  void stopAvailable(bool available);
  void cyclesOver();
  // Devices found wait to be listed.
  void answersArrived();
  void ended(QString error);

 private:
  QThread* thread_ = nullptr;
};

}  // namespace orv::ui
