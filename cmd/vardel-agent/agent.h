// The running agent: its whole life on one event loop, on one thread.
//
// Everything the agent waits for is a source of that loop: the session bus
// (the notification service), the system bus and the netlink socket (sleep
// and network changes), SIGINT and SIGTERM, the HTTP transfers (the event
// stream, acknowledgements, answers), the timers, and the browsers it
// starts. Nothing blocks and nothing needs a lock.
//
// The connection to the server lives in one named stage, changed by
// setStage alone:
//
//   stage       entered                               left
//   starting    Run                                   the service answered and was subscribed
//                                                     to (connecting), or not (Run returns
//                                                     the error), or a signal came first
//                                                     (the same, with the cancelled check)
//   connecting  the stream request is sent            the server accepted it (streaming), the
//                                                     attempt failed (waiting), a wake-up or a
//                                                     new route cut it short (connecting anew)
//   streaming   the server accepted the stream        it ended (waiting), or was cut short by
//                                                     a wake-up or the loss of its own address
//                                                     (connecting anew)
//   waiting     the pause before the next attempt     the pause ended (connecting), or was cut
//                                                     short by a wake-up or a new route
//   stopping    SIGINT, SIGTERM or a lost bus         the notification service's last replies
//                                                     are in and what is kept is written; the
//                                                     loop ends
//
// Frames are handled one at a time, in the order of the stream: the stream
// is paused while a frame is shown and acknowledged (or closed), and goes
// on when that is done. The user's answers are carried out one at a time in
// the order of the presses, beside the stream; so are the acknowledgements
// of alerts that waited for a notification service.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "cmd/vardel-agent/browser.h"
#include "cmd/vardel-agent/notes.h"
#include "cmd/vardel-agent/notice.h"
#include "cmd/vardel-agent/reconnect.h"
#include "internal/apiclient/client.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/loop/loop.h"
#include "internal/notify/notify.h"
#include "internal/sdnotify/sdnotify.h"
#include "internal/wakeup/wakeup.h"

namespace vardel::cmd {

struct Settings {
  std::string server;  // the server base URL as resolved, trailing "/" and all
  std::string token;
  std::string token_from;  // where the token came from, in the notice's words
  std::string app_name;
  // How long the agent may be without an open stream before it says so on
  // the desktop; zero: never (a refused token is said all the same).
  Duration offline_warning = std::chrono::minutes(2);
  StartNotes notes;
};

class Agent {
 public:
  // SIGINT and SIGTERM must be blocked in the calling thread (main does it
  // first thing), so that they reach the loop rather than end the process.
  Agent(loop::Loop& loop, Settings settings);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs the agent until SIGINT or SIGTERM. Returns the error that kept it
  // from starting, the reported loss of the session bus (status 1), or
  // success after an orderly stop.
  Error Run();

 private:
  enum class Stage { kStarting, kConnecting, kStreaming, kWaiting, kStopping };

  // A frame under way: its Notify (or CloseNotification), then its
  // acknowledgement.
  struct Frame {
    explicit Frame(Logger l) : log(std::move(l)) {}
    Logger log;
    std::string delivery_id;
    std::string title;
    bool ackable = false;
    std::unique_ptr<apiclient::Request> ack;
  };

  void setStage(Stage stage);
  void offline(const Error& why);
  void sayOffline();
  void showNotice(const NoticeText& text);
  void closeNotice();
  void started(const Error& err);
  void connect();
  void opened();
  void frame(api::AgentFrame& f);
  void frameDone();
  void streamEnded(const Error& err);
  void endStream();
  void pauseEnded();
  void onWake(const wakeup::Event& e);
  void earlyAttempt();
  void stop(const Error& lost);

  bool onAction(const notify::Action& action);
  void nextAnswer();
  void answerDone();
  void onDelivery(const notify::Delivery& delivery);
  void nextLateAck();

  static int onSignal(sd_event_source* s, const signalfd_siginfo* info, void* self);

  loop::Loop& loop_;
  const Settings settings_;
  const std::string baseURL_;  // the server base URL without trailing "/"
  const Logger log_;
  const sdnotify::Reporter status_;

  Stage stage_ = Stage::kStarting;
  Error startError_;  // why the start failed
  Error lost_;        // the session bus was lost: the run ends with status 1

  loop::Source sigint_;
  loop::Source sigterm_;
  Browser browser_;
  std::unique_ptr<notify::Notifier> notifier_;
  std::unique_ptr<apiclient::Client> client_;
  std::unique_ptr<wakeup::Watcher> watcher_;

  // The connection to the server.
  Duration delay_;  // the next pause; grows for the life of the agent, never reset
  loop::Timer pause_;
  std::uint64_t streams_ = 0;  // streams opened so far; the current one's number
  std::unique_ptr<apiclient::Stream> stream_;
  std::string local_;  // the open stream's local address
  std::optional<Frame> frame_;
  // Attempts that a wake-up or a network change brings forward come at most
  // once a second: the next one waits for this timer.
  loop::Timer early_;
  std::optional<loop::Clock::time_point> lastEarly_;

  // The notice on the desktop that alerts cannot arrive: when the stream
  // was last open (or the agent started), why the last attempt failed, and
  // what the notice on screen says, if one is.
  std::time_t offlineSince_ = 0;
  Error lastError_;
  loop::Timer offline_;  // set while no stream is open, for Settings::offline_warning
  std::optional<NoticeText> notice_;

  // The user's answers: the one under way, and those waiting (at most 16).
  std::optional<notify::Action> answering_;
  std::deque<notify::Action> presses_;
  std::unique_ptr<apiclient::Request> answer_;
  // Acknowledgements of alerts that waited for a notification service.
  std::deque<notify::Delivery> lateAcks_;
  std::unique_ptr<apiclient::Request> lateAck_;
};

}  // namespace vardel::cmd
