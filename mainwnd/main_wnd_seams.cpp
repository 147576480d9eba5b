/*
 * Free functions that take the main window and carry out, or merely announce, one step of its
 * work. Each step first passes its name, and for some a number, to one process-wide observer, then
 * does its work, if it has any. The loader and channel steps fetch their object anew on every call
 * and do nothing more when there is none. The observer sits behind a mutex, so it may be set on
 * one thread while steps run on another.
 */
#include "mainwnd/main_wnd_seams.h"

#include <mutex>
#include <utility>

#include "base/singleton.h"
#include "ipc/channel.h"
#include "mainwnd/main_wnd.h"
#include "net/net_library_loader.h"
#include "platform/no_destructor.h"

namespace vvr::seams {

namespace {

struct Watch {
  std::mutex mutex;
  SeamObserver observer;  // guarded by mutex
};

Watch& TheWatch() {
  static NoDestructor<Watch> watch;
  return *watch;
}

// Copies the observer under the lock and calls it after release, so an observer may itself reach
// another step or replace itself without deadlocking on the non-recursive mutex. A call already
// copied can still arrive just after a replacement.
void Reached(std::string_view call, int argument = 0) {
  SeamObserver observer;
  {
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    observer = watch.observer;
  }
  if (observer) {
    observer(call, argument);
  }
}

}  // namespace

// An empty observer turns the reports off.
void SetSeamObserverForTesting(SeamObserver observer) {
  Watch& watch = TheWatch();
  std::lock_guard<std::mutex> lock(watch.mutex);
  watch.observer = std::move(observer);
}

// Connected: the network library loader.

void LoadNetworkLibrary(CMainWnd&) {
  Reached("LoadNetworkLibrary");
  if (NetLibraryLoader* loader = NetLibraryLoader::Instance()) {
    loader->Load(1);
  }
}

// Connected: the channel, in the service role, on the user-interface thread.

void ChannelInitService(CMainWnd&) {
  Reached("ChannelInitService");
  if (CChannel* channel = CSingletonT<CChannel>::Instance()) {
    channel->Init(TRUE, nullptr);
  }
}

void ChannelAddListener(CMainWnd& wnd) {
  Reached("ChannelAddListener");
  if (CChannel* channel = CSingletonT<CChannel>::Instance()) {
    channel->AddListener(&wnd);
  }
}

void ChannelUninit(CMainWnd& wnd) {
  Reached("ChannelUninit");
  if (CChannel* channel = CSingletonT<CChannel>::Instance()) {
    // The channel was handed this window's address by ChannelAddListener, so the listener is
    // withdrawn before the channel is shut down.
    channel->RemoveListener(&wnd);
    channel->Uninit();
  }
}

// Not connected yet: each body below only reports that it was reached.

void ConfigMgrInit(CMainWnd&) {
  Reached("ConfigMgrInit");
}

void ConfigMgrSetCfgCallback(CMainWnd&) {
  Reached("ConfigMgrSetCfgCallback");
}

void ConfigMgrLoadVersionCfg(CMainWnd&) {
  Reached("ConfigMgrLoadVersionCfg");
}

void ConfigMgrLoadPhpAllCfg(CMainWnd&, const std::string& body) {
  // The number is the body's length in bytes: {"data":[]} reports 11, an empty body 0.
  Reached("ConfigMgrLoadPhpAllCfg", static_cast<int>(body.size()));
}

void ConfigMgrSetSlowCfgCallback(CMainWnd&) {
  Reached("ConfigMgrSetSlowCfgCallback");
}

void ConfigMgrLoadSlowCfg(CMainWnd&, const std::string& body) {
  Reached("ConfigMgrLoadSlowCfg", static_cast<int>(body.size()));
}

void ConfigMgrStop(CMainWnd&) {
  Reached("ConfigMgrStop");
}

int ConfigMgrGetCheckInterval(CMainWnd&) {
  Reached("ConfigMgrGetCheckInterval");
  return 10;
}

bool ConfigMgrIsPhpRequestPending(CMainWnd&) {
  Reached("ConfigMgrIsPhpRequestPending");
  return false;
}

void StubRegistryClear(CMainWnd&) {
  Reached("StubRegistryClear");
}

void HandleClientMessage(CMainWnd&, const IPC::Message& message) {
  Reached("HandleClientMessage", static_cast<int>(message.type()));
}

void PushCfgToStub(CMainWnd&, int event) {
  Reached("PushCfgToStub", event);
}

std::string BuildAllCfgBody(CMainWnd&) {
  Reached("BuildAllCfgBody");
  return std::string();
}

std::string BuildSlowCfgBody(CMainWnd&) {
  Reached("BuildSlowCfgBody");
  return std::string();
}

}  // namespace vvr::seams
