// The window-message channel between the service and its clients (stubs). Each side owns one
// hidden window whose class name and title are the same string; a message travels as one
// WM_COPYDATA (marker 0x8888) to the peer's window, found by that string. Sending is
// asynchronous: messages are queued and a send thread delivers them one at a time. Received
// messages are queued by the window procedure and handed to listeners by a dispatch thread.
//
// Routes: ROUTING_CONFIG_CENTER (0) addresses the service's window, ROUTING_CONFIG_CENTER_STUB
// (1) the window of the stub whose id is the message's first payload item. The service role
// receives route 0 and sends route 1; the stub role the reverse.
//
// Window names, from the running edition:
//   service:      local = remote = main-window class name, stub prefix = stub window prefix
//   stub with X:  local = stub window prefix + X, remote = main-window class name

#ifndef VVR_IPC_CHANNEL_H_
#define VVR_IPC_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/locks.h"
#include "base/result_types.h"
#include "base/singleton.h"
#include "ipc/ipc_message.h"
#include "platform/ui.h"

// Receives the channel's messages of one route.
class IChannelListener {
 public:
  virtual ~IChannelListener() = default;
  // Called on the channel's dispatch thread for each received message whose route is the one
  // GetRoute answers. The message is the dispatch thread's own copy.
  virtual void OnChannelMessage(IPC::Message& message) = 0;
  // The route this listener takes; asked anew for every message.
  virtual int GetRoute() = 0;
};

class IVevovuRereraChannel {
 public:
  virtual ~IVevovuRereraChannel() = default;

  // Opens the channel in the service role (asVevovuRerera non-zero; stubId ignored) or in the
  // stub role with id stubId (null counts as empty): registers the window class, creates the
  // window on the calling thread, which must run a message loop (WM_COPYDATA arrives through
  // it), and starts the send and dispatch threads. Does nothing while the window exists.
  // Returns TRUE when the channel is open, FALSE when its window or threads could not be had.
  virtual BOOL Init(BOOL asVevovuRerera, const wchar_t* stubId) = 0;
  // Ignores null; adding twice keeps one entry. Any thread.
  virtual void AddListener(IChannelListener* listener) = 0;
  // A listener removed while a dispatch is under way may still receive the message being
  // dispatched. Any thread.
  virtual void RemoveListener(IChannelListener* listener) = 0;
  // Queues a copy for the send thread. Returns 1, or 0 when the channel has no state (after
  // Uninit). Any thread.
  virtual int PushMessage(const IPC::Message& message) = 0;
  // Queues a message of that route and type, priority 2, whose payload is WriteData(data,
  // length) when data is non-null and length non-zero (a negative length writes nothing).
  // Returns as PushMessage does. Any thread.
  virtual int PushData(int routing, uint32_t type, const char* data, int length) = 0;
  // Stops both threads (up to 10 s each), destroys the window, unregisters its class and frees
  // the channel's state; queued messages are discarded. Call it on the thread that called
  // Init: only that thread can destroy the window. Does nothing when already closed.
  virtual void Uninit() = 0;
};

namespace vvr::ipc {

struct ChannelState;

// The two edition values the channel's window names are made of.
struct ChannelNames {
  std::wstring mainWndClass;   // the service's window
  std::wstring stubWndPrefix;  // stub windows: this prefix followed by the stub id
};

}  // namespace vvr::ipc

// The process's channel, reached through CSingletonT<CChannel>::Instance(): created on first
// use and never destroyed; Uninit releases what Init took, and a later Init opens it afresh.
//
// Shutdown: a listener that hands each message synchronously to the thread that calls Uninit
// (the service's main window does) holds the dispatch thread until that thread runs it. The
// caller must make such hand-overs return at once before it calls Uninit (mark its relay as
// closing). When a thread does not end within its wait all the same, Uninit returns without
// it: the thread keeps the state it uses alive until it ends, and calls no further listener.
class CChannel : public IVevovuRereraChannel {
 public:
  CChannel();
  ~CChannel() override;
  CChannel(const CChannel&) = delete;
  CChannel& operator=(const CChannel&) = delete;

  BOOL Init(BOOL asVevovuRerera, const wchar_t* stubId) override;
  void AddListener(IChannelListener* listener) override;
  void RemoveListener(IChannelListener* listener) override;
  int PushMessage(const IPC::Message& message) override;
  int PushData(int routing, uint32_t type, const char* data, int length) override;
  void Uninit() override;

  // The window names Init uses from now on in place of the detected edition's values: for a
  // process that is not installed in an edition's folder (the client library offers this to
  // its callers). nullopt restores detection. Takes effect at the next Init that opens the
  // channel. Any thread.
  void SetEditionNames(std::optional<vvr::ipc::ChannelNames> names);

  // Waits until every message pushed before the call has left the send queue and its delivery
  // has been attempted (sent, failed or dropped), so that a client can let its last messages
  // go out before it closes. FALSE on timeout, when the channel stops meanwhile or has no
  // state. While the peer's window does not exist the send thread delivers nothing, so this
  // waits for its whole timeout. Any thread but the send thread.
  BOOL WaitForSendQueue(uint32_t timeoutMs);

  // How many messages the send thread has taken off the queue without a peer's window taking
  // them (no window, no answer in time, no such route), since the channel's state was created
  // (Uninit discards it; 0 when there is none). A client compares two readings around
  // WaitForSendQueue to learn whether what it flushed arrived. Any thread.
  uint64_t FailedDeliveries();

  // The route-0 window the channel found last (null until it found one): the service a stub's
  // messages go to. A client tells from it that the service it talked to has gone. Any thread.
  vvr::platform::WindowHandle CenterWindow();

 private:
  std::shared_ptr<vvr::ipc::ChannelState> State();

  // Guards state_ and names_, never held while calling out.
  _BaseModule::CCriticalSection lock_;
  std::shared_ptr<vvr::ipc::ChannelState> state_;
  std::optional<vvr::ipc::ChannelNames> names_;
};

#endif  // VVR_IPC_CHANNEL_H_
