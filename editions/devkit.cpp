// Deployment data of the devkit: ten editions of the product family, every URL on the
// reference back end at 127.0.0.1:47821, and the devkit's keys and trusted signer names.
// A real deployment supplies a file of the same shape (see docs/deployment.md).

#include "edition/deployment.h"

namespace vvr {

namespace {

#define VVR_BACKEND L"http://127.0.0.1:47821"
// Executable file names: the build gives them the platform's suffix for programs (".exe" on
// Windows), since detection and the OEM keys use the file's whole name.
#ifndef VVR_EXE_SUFFIX
#define VVR_EXE_SUFFIX L""
#endif
#define VVR_EXE(name) name VVR_EXE_SUFFIX
// Begins with "?" and so must follow the path directly; whatever a row adds after it must begin
// with "&". Editions 3, 61 and 66 add L"&app={app}", the others send no app parameter. The names
// in braces stay in the text as they are here, since this table only holds the template.
#define VVR_STAT_QUERY                                                            \
  L"?pid={pid}&mid={mid}&mid2={mid2}&appver={appver}&modver={modver}&type={type}" \
  L"&action={action}"

constexpr EditionRow kEditions[] = {
    {3, VVR_EXE(L"KestrelDesk"), nullptr, L"kestrel", L"Kestrel", L"Software\\Kestrel\\Desk",
     L"VevovuRereraSinlgeInstance_25AD49EF-B862-4666-9A47-DE5E079E9595",
     L"KestrelVevovuRereraWndClassName", L"KestrelVevovuRereraStubPrefixWndClassName_",
     VVR_BACKEND L"/cfg/kestrel_detail.php", VVR_BACKEND L"/kestrel/cfg_center/mod_list.js",
     VVR_BACKEND L"/stat/kestrel.gif" VVR_STAT_QUERY L"&app={app}", PidHive::kLocalMachine, false,
     false, nullptr, L"KestrelStat", L"stat.ini", VVR_EXE(L"KestrelDesk")},
    {60, VVR_EXE(L"MerlinPlayer"), nullptr, L"merlin", L"Merlin", L"Software\\Merlin\\Player",
     L"VevovuRereraSinlgeInstance_9C4BF9E8-4F50-49F5-AB1B-F825F3FDAC6D",
     L"MerlinVevovuRereraWndClassName", L"MerlinVevovuRereraStubPrefixWndClassName_",
     VVR_BACKEND L"/cfg/merlin_detail.php", VVR_BACKEND L"/merlin/cfg_center/mod_list.js",
     VVR_BACKEND L"/stat/merlin.gif" VVR_STAT_QUERY, PidHive::kCurrentUser, false, false, nullptr,
     L"MerlinShared", L"statistic.set", nullptr},
    {61, VVR_EXE(L"OspreyBrowser"), nullptr, L"osprey", L"Osprey", L"Software\\Osprey\\Browser",
     L"VevovuRereraSinlgeInstance_C26B57BE-D55A-4685-BFAF-5265D3991836",
     L"OspreyVevovuRereraWndClassName", L"OspreyVevovuRereraStubPrefixWndClassName_",
     VVR_BACKEND L"/cfg/osprey_detail.php", VVR_BACKEND L"/osprey/cfg_center/mod_list.js",
     VVR_BACKEND L"/stat/osprey.gif" VVR_STAT_QUERY L"&app={app}", PidHive::kCurrentUser, true,
     true, L"osprey.set", nullptr, nullptr, VVR_EXE(L"OspreyBrowser")},
    {62, VVR_EXE(L"HarrierMail"), VVR_EXE(L"HarrierMailLite"), L"harrier", L"Harrier",
     L"Software\\Harrier\\Mail", L"VevovuRereraSinlgeInstance_2CF30334-B4F7-4B39-BD6A-48900F5F9FD3",
     L"HarrierVevovuRereraWndClassName", L"HarrierVevovuRereraStubPrefixWndClassName_",
     VVR_BACKEND L"/cfg/harrier_detail.php", VVR_BACKEND L"/harrier/cfg_center/harrier_mod_list.js",
     VVR_BACKEND L"/stat/harrier.gif" VVR_STAT_QUERY, PidHive::kLocalMachine, false, true,
     L"harrier.set", nullptr, nullptr, nullptr},
    {63, VVR_EXE(L"FalconPad"), nullptr, L"falcon", L"Falcon", L"Software\\Falcon\\Pad",
     L"VevovuRereraSinlgeInstance_437682C2-48C1-446F-9690-72592160A67D",
     L"FalconVevovuRereraWndClassName", L"FalconVevovuRereraStubPrefixWndClassName_",
     VVR_BACKEND L"/cfg/falcon_detail.php", VVR_BACKEND L"/falcon/cfg_center/mod_list.js",
     VVR_BACKEND L"/stat/falcon.gif" VVR_STAT_QUERY, PidHive::kCurrentUser, false, true,
     L"family.set", nullptr, nullptr, VVR_EXE(L"FalconPad")},
    {64, VVR_EXE(L"KiteShot"), nullptr, L"kite", L"Kite", L"Software\\Kite\\Shot",
     L"VevovuRereraSinlgeInstance_412D4901-8C7B-4940-B2E2-3B6C24499FB5",
     L"KiteVevovuRereraWndClassName", L"KiteVevovuRereraStubPrefixWndClassName_",
     VVR_BACKEND L"/cfg/kite_detail.php", VVR_BACKEND L"/kite/cfg_center/mod_list.js",
     VVR_BACKEND L"/stat/kite.gif" VVR_STAT_QUERY, PidHive::kLocalMachine, false, false,
     L"family.set", L"MerlinShared", L"statistic.set", nullptr},
    {65, VVR_EXE(L"HobbyMusic"), nullptr, L"hobby", L"Hobby", L"Software\\Hobby\\Music",
     L"VevovuRereraSinlgeInstance_7A598E71-F511-4D4F-ABC2-B48B51640757",
     L"HobbyVevovuRereraWndClassName", L"HobbyVevovuRereraStubPrefixWndClassName_",
     VVR_BACKEND L"/cfg/hobby_detail.php", VVR_BACKEND L"/hobby/cfg_center/hobby_mod_list.js",
     VVR_BACKEND L"/stat/hobby.gif" VVR_STAT_QUERY, PidHive::kCurrentUser, false, false, nullptr,
     L"HobbyStat", L"hobby.ini", VVR_EXE(L"HobbyMusic")},
    {66, VVR_EXE(L"SakerZip"), nullptr, L"saker", L"Saker", L"Software\\Saker\\Zip",
     L"SakerCfgCenterMutex", L"SakerCfgMainWindow", L"SakerCfgStub_",
     VVR_BACKEND L"/cfg/saker_detail.php", VVR_BACKEND L"/saker/cfg_center/mod_list.js",
     VVR_BACKEND L"/stat/saker.gif" VVR_STAT_QUERY L"&app={app}", PidHive::kLocalMachine, false,
     false, nullptr, L"SakerStat", L"saker.set", nullptr},
    {67, VVR_EXE(L"LannerNote"), nullptr, L"lanner", L"Lanner", L"Software\\Lanner\\Note",
     L"VevovuRereraSinlgeInstance_4E3F96E8-6B97-45CF-AF3E-4044D380D9DD",
     L"LannerVevovuRereraWndClassName", L"LannerVevovuRereraStubPrefixWndClassName_",
     VVR_BACKEND L"/cfg/lanner_detail.php", VVR_BACKEND L"/lanner/cfg_center/mod_list.js",
     VVR_BACKEND L"/stat/lanner.gif" VVR_STAT_QUERY, PidHive::kCurrentUser, false, false, nullptr,
     nullptr, nullptr, VVR_EXE(L"LannerNote")},
    // A retired edition: it still installs the service but has no guard, window class, module
    // list or statistics of its own.
    {68, VVR_EXE(L"ShikraCalc"), nullptr, L"shikra", L"Shikra", L"Software\\Shikra\\Calc", nullptr,
     nullptr, L"ShikraVevovuRereraStubPrefixWndClassName_", VVR_BACKEND L"/cfg/shikra_detail.php",
     nullptr, nullptr, PidHive::kLocalMachine, false, false, nullptr, nullptr, nullptr, nullptr},
};

#undef VVR_STAT_QUERY
#undef VVR_BACKEND
#undef VVR_EXE

// One list for the whole family: no entry is tied to a row of kEditions, and some names belong to
// no single edition, so adding an edition does not add its signer. The array takes its length from
// the entries. Keep the comma after each one, because two literals without a comma between them
// join into a single name and both real names are lost without a compile error.
constexpr const wchar_t* kAcceptedSigners[] = {
    L"VevovuRerera Devkit Code Signing",
    L"Kestrel Software Co., Ltd.",
    L"Kestrel Network Technology Co., Ltd.",
    L"Merlin Media Ltd.",
    L"Osprey Interactive Inc.",
    L"Harrier Communications Ltd.",
    L"Falcon Digital Technology Co., Ltd.",
    L"Kite Imaging Ltd.",
    L"Hobby Sound Studio Co., Ltd.",
    L"Saker Compression Tools Ltd.",
    L"Lanner Office Software Ltd.",
    L"Shikra Utilities Ltd.",
    L"Raptor Family Holdings Ltd.",
    L"Raptor Family Online Services Ltd.",
    L"Raptor Cloud Distribution Co., Ltd.",
    L"Aerie Information Technology Co., Ltd.",
    L"Aerie Security Technology Co., Ltd.",
    L"Eyrie Software Services Ltd.",
};

// The devkit's publisher CA is made afresh in every build tree, which signs the network library
// with a certificate it issued (cmake/DevkitSigning.cmake); the build generates this text.
constexpr const char* kPinnedPublisherCas[] = {
#include "devkit_pinned_ca.inc"
};

// Also filled by position, and the two texts after the edition table could be swapped without a
// compile error. DecryptOemText takes its key from this object, so registry entries enciphered
// under one key do not decipher to the same names and hosts after that key changes; the entries
// must be written again with the new one.
constexpr Deployment kDeployment = {
    kEditions,
    L"85ED4E89400C40249A2189F7823CEA34",
    L"D044436A-7C05-4AD5-9AF2-1238BAEA76A1",
    kAcceptedSigners,
    kPinnedPublisherCas,
};

}  // namespace

// The object is a compile-time constant, so the reference is valid from any thread, for the life
// of the process, and even while other files' static objects are still being initialised. Only one
// deployment file can be linked in, since a second would define this function twice.
const Deployment& CurrentDeployment() {
  return kDeployment;
}

}  // namespace vvr
