// A libcurl multi handle driven by the agent's loop, and the closing of the
// connections it keeps once they have been idle for a while.
//
// libcurl's socket interface: libcurl says which sockets it waits on and
// for what (CURLMOPT_SOCKETFUNCTION), and the Multi watches each with a
// loop::Io; libcurl says when it next wants to run (CURLMOPT_TIMERFUNCTION),
// and the Multi sets one loop::Timer for then, or a loop::Deferred when it
// wants to run at once. Either way it calls curl_multi_socket_action, then
// hands each finished transfer its result. Nothing here blocks, and nothing
// wakes the loop while no transfer runs, except the idle limit below.
//
// Idle connections: a connection belongs to the multi handle whose transfer
// made it, and stays in that handle's cache after the transfer for the
// next one. libcurl 7.88 drops a connection past its age
// (CURLOPT_MAXAGE_CONN) only when a later transfer looks in the cache, which
// may be hours later, or never. So once the multi handle runs no transfer
// but keeps a connection, one timer is set for idle_timeout later; if it
// fires before another transfer starts, the multi handle is cleaned up,
// closing every connection it keeps, and a new one is made for the next
// transfer. A connection that went idle before the last transfer ended is
// therefore closed with the others, up to idle_timeout after the last
// transfer; libcurl does not reuse it once it is past its age meanwhile.
//
// A multi handle is driven by the loop's thread only; it shares nothing with
// another one but what the transfers' CURLSH shares (DNS and TLS sessions).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/loop/loop.h"

namespace vardel::apiclient::detail {

class Multi {
 public:
  // A transfer driven by a Multi: its easy handle's CURLOPT_PRIVATE.
  class Transfer {
   public:
    // libcurl has finished the transfer with `result`. Called from the
    // loop, outside libcurl's callbacks; the transfer is still in the
    // multi handle and must not run the caller's code from here.
    virtual void Finished(CURLcode result) = 0;

   protected:
    ~Transfer() = default;
  };

  Multi(loop::Loop& loop, Duration idle_timeout);
  ~Multi();  // after every transfer was removed
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Starts driving easy, whose CURLOPT_PRIVATE is a Transfer*, and lets
  // libcurl run it at once (so a transfer may finish inside Add). Never from
  // inside a libcurl callback.
  Error Add(CURL* easy);
  // Stops driving easy; an unfinished transfer's connection is closed. Never
  // from inside a libcurl callback.
  void Remove(CURL* easy);

  // The socket bookkeeping of the transfers' CURLOPT_OPENSOCKETFUNCTION and
  // CURLOPT_CLOSESOCKETFUNCTION (whose data is the Multi: libcurl may close
  // a kept connection long after the transfer that opened it is gone).
  void SocketOpened() { ++sockets_; }
  static int CloseSocket(void* self, curl_socket_t fd);

 private:
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int onTimer(CURLM* multi, long timeout_ms, void* self);
  void onEvents(curl_socket_t fd, std::uint32_t revents);
  // Lets libcurl act on fd (CURL_SOCKET_TIMEOUT: on its timeouts), then
  // tells the transfers that finished.
  void act(curl_socket_t fd, int flags);
  // Cleans the multi handle up, closing the connections it keeps.
  void cleanUp();

  loop::Loop& loop_;
  Duration idle_timeout_;
  CURLM* multi_ = nullptr;  // made for the first transfer after cleanUp()
  // The watches of the sockets libcurl waits on; each one's Io is also
  // libcurl's socketp for it (curl_multi_assign).
  std::unordered_map<curl_socket_t, std::unique_ptr<loop::Io>> watches_;
  loop::Timer timer_;   // libcurl's timeout
  loop::Deferred now_;  // libcurl's timeout of zero
  loop::Timer idle_;    // set while no transfer runs and a connection is kept
  int transfers_ = 0;   // added and not removed
  int sockets_ = 0;     // open, for the transfers' connections
};

}  // namespace vardel::apiclient::detail
