#include "internal/apiclient/multi.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>

namespace vardel::apiclient::detail {

Multi::Multi(loop::Loop& loop, Duration idle_timeout)
    : loop_(loop),
      idle_timeout_(idle_timeout),
      timer_(loop, [this] { act(CURL_SOCKET_TIMEOUT, 0); }),
      now_(loop, [this] { act(CURL_SOCKET_TIMEOUT, 0); }),
      idle_(loop, [this] {
        if (transfers_ == 0) cleanUp();
      }) {}

Multi::~Multi() { cleanUp(); }

void Multi::cleanUp() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  sockets_ = 0;  // all closed with the multi handle
  watches_.clear();
  timer_.Stop();
  now_.Cancel();
  idle_.Stop();
}

Error Multi::Add(CURL* easy) {
  if (multi_ == nullptr) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return Error::New("out of memory");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  if (const CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
    return Error::New(curl_multi_strerror(mc));
  }
  ++transfers_;
  idle_.Stop();
  // libcurl asks to run at once (a timeout of zero); run it now rather than
  // on the loop's next round, which would cost every request a round more.
  // This is not inside a libcurl callback, and the transfers' callbacks only
  // take note.
  act(CURL_SOCKET_TIMEOUT, 0);
  return {};
}

void Multi::Remove(CURL* easy) {
  curl_multi_remove_handle(multi_, easy);
  --transfers_;
  if (transfers_ == 0 && sockets_ > 0) {
    // Fails only when sd-event is out of memory; the connections then stay
    // until the next transfer or the Client's end.
    (void)idle_.After(idle_timeout_);
  }
}

int Multi::CloseSocket(void* self, curl_socket_t fd) {
  --static_cast<Multi*>(self)->sockets_;
  return ::close(fd);
}

int Multi::onSocket(CURL*, curl_socket_t fd, int what, void* self, void* socketp) {
  auto* m = static_cast<Multi*>(self);
  if (what == CURL_POLL_REMOVE) {
    m->watches_.erase(fd);
    return 0;
  }
  const std::uint32_t events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
  if (socketp != nullptr) return static_cast<loop::Io*>(socketp)->SetEvents(events) ? -1 : 0;
  // A socket new to libcurl. A watch left under its number belonged to a
  // socket closed meanwhile.
  m->watches_.erase(fd);
  Result<std::unique_ptr<loop::Io>> io =
      loop::Io::Watch(m->loop_, fd, events, [m, fd](std::uint32_t revents) { m->onEvents(fd, revents); });
  if (!io.ok()) return -1;  // libcurl fails the transfers
  curl_multi_assign(m->multi_, fd, io->get());
  m->watches_[fd] = std::move(*io);
  return 0;
}

int Multi::onTimer(CURLM*, long timeout_ms, void* self) {
  auto* m = static_cast<Multi*>(self);
  Error err;
  if (timeout_ms < 0) {
    m->timer_.Stop();
    m->now_.Cancel();
  } else if (timeout_ms == 0) {
    // At once, but not from inside libcurl: on the loop's next iteration,
    // without a round through the timer.
    m->timer_.Stop();
    err = m->now_.Schedule();
  } else {
    m->now_.Cancel();
    err = m->timer_.After(std::chrono::milliseconds(timeout_ms));
  }
  return err ? -1 : 0;
}

// The Io that calls this may be destroyed inside act (libcurl removes the
// socket); nothing of it is touched after.
void Multi::onEvents(curl_socket_t fd, std::uint32_t revents) {
  int flags = 0;
  if ((revents & (EPOLLIN | EPOLLHUP)) != 0) flags |= CURL_CSELECT_IN;
  if ((revents & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
  if ((revents & EPOLLERR) != 0) flags |= CURL_CSELECT_ERR;
  act(fd, flags);
}

void Multi::act(curl_socket_t fd, int flags) {
  if (multi_ == nullptr) return;
  if (fd == CURL_SOCKET_TIMEOUT) {
    // libcurl takes its timeout as spent (and sets it again through
    // onTimer if it still wants one), also when this runs before it came.
    timer_.Stop();
    now_.Cancel();
  }
  int running = 0;
  curl_multi_socket_action(multi_, fd, flags, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* transfer = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &transfer);
    static_cast<Transfer*>(transfer)->Finished(msg->data.result);
  }
}

}  // namespace vardel::apiclient::detail
