// The main window's calls into the parts of the service that are not connected to it yet (the
// configuration manager, the stub registry and client registration, the pushes and request
// bodies) and into the parts that are: the network library loader and the channel. The main window
// makes each such call through its one function here and nowhere else. Until its part is connected
// a function does nothing and returns the neutral value given with it, so the service runs its
// schedule without effect; connecting a part replaces the bodies of its functions with the real
// calls.
//
// Every function runs on the user-interface thread. A test may watch the calls
// (SetSeamObserverForTesting): which of them the main window reaches, in which order and with
// which argument is what can be checked of its frame while the parts are missing.

#ifndef VVR_MAINWND_MAIN_WND_SEAMS_H_
#define VVR_MAINWND_MAIN_WND_SEAMS_H_

#include <functional>
#include <string>
#include <string_view>

#include "ipc/ipc_message.h"

class CMainWnd;

namespace vvr::seams {

// The configuration manager (held by the main window).
void ConfigMgrInit(CMainWnd& wnd);            // loads the cached state
void ConfigMgrSetCfgCallback(CMainWnd& wnd);  // callback: the window's OnCfgUpdate
void ConfigMgrLoadVersionCfg(CMainWnd& wnd);  // callback: the window's OnVersionResult
void ConfigMgrLoadPhpAllCfg(CMainWnd& wnd, const std::string& body);
void ConfigMgrSetSlowCfgCallback(CMainWnd& wnd);  // callback: the window's OnSlowCfgLoaded
void ConfigMgrLoadSlowCfg(CMainWnd& wnd, const std::string& body);
void ConfigMgrStop(CMainWnd& wnd);
// The version-check interval t2 in minutes: the manager's default, 10, until it is connected.
int ConfigMgrGetCheckInterval(CMainWnd& wnd);
// The pending-fetch flag "PhpRequest": false until the manager is connected.
bool ConfigMgrIsPhpRequestPending(CMainWnd& wnd);

// The channel, in the service role, with the window as its route-0 listener (connected).
void ChannelInitService(CMainWnd& wnd);
void ChannelAddListener(CMainWnd& wnd);
void ChannelUninit(CMainWnd& wnd);

// The stub registry: every registered client dropped.
void StubRegistryClear(CMainWnd& wnd);
// A client's message (registration, unregistration, parameters), on the user-interface thread.
void HandleClientMessage(CMainWnd& wnd, const IPC::Message& message);

// Pushes of cached entries to the registered clients, and the request bodies (UTF-8 JSON; empty
// until the pushes are connected).
void PushCfgToStub(CMainWnd& wnd, int event);
std::string BuildAllCfgBody(CMainWnd& wnd);
std::string BuildSlowCfgBody(CMainWnd& wnd);

// Loads the network library, after its signer check, with levels 1 (connected).
void LoadNetworkLibrary(CMainWnd& wnd);

// Called with the seam's name (the function's, as above) and its integer argument (0 when it
// has none) each time a seam is reached; an empty function stops the watching.
using SeamObserver = std::function<void(std::string_view call, int argument)>;
void SetSeamObserverForTesting(SeamObserver observer);

}  // namespace vvr::seams

#endif  // VVR_MAINWND_MAIN_WND_SEAMS_H_
