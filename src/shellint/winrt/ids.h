// The interfaces of Windows.Management.Deployment and Windows.Foundation this system calls, by
// the identifiers the runtime publishes for them, with the positions of the methods called in
// their published function tables (0 to 5 are IUnknown's and IInspectable's). Only what the
// package deployment uses is declared.
#pragma once

#include "shellint/winrt/winrt.h"

namespace yeld::winrt::ids {

inline constexpr std::string_view kPackageManagerClass = "Windows.Management.Deployment.PackageManager";
inline constexpr std::string_view kRegisterOptionsClass = "Windows.Management.Deployment.RegisterPackageOptions";
inline constexpr std::string_view kUriClass = "Windows.Foundation.Uri";

// IPackageManager: RemovePackageAsync(full name, out operation), FindPackagesForUser(user, name,
// publisher, out iterable of packages).
inline constexpr Guid kIPackageManager = {0x9A7D4B65, 0x5E8F, 0x4FC7, {0xA2, 0xE5, 0x7F, 0x69, 0x25, 0xCB, 0x8B, 0x53}};
inline constexpr unsigned kRemovePackageAsync = 8, kFindPackagesForUser = 14;
// IPackageManager9: RegisterPackageByUriAsync(manifest Uri, options, out operation).
inline constexpr Guid kIPackageManager9 = {0x1AA79035, 0xCC71, 0x4B2E, {0x80, 0xA6, 0xC7, 0x04, 0x1D, 0x85, 0x79, 0xA7}};
inline constexpr unsigned kRegisterPackageByUriAsync = 9;
// IRegisterPackageOptions: the four setters.
inline constexpr Guid kIRegisterPackageOptions = {0x677112A7, 0x50D4, 0x496C, {0x84, 0x15, 0x06, 0x02, 0xB4, 0xC6, 0xD3, 0xBF}};
inline constexpr unsigned kPutExternalLocationUri = 11, kPutDeveloperMode = 13, kPutForceAppShutdown = 15,
                          kPutForceUpdateFromAnyVersion = 19;
// IUriRuntimeClassFactory: CreateUri(text, out Uri).
inline constexpr Guid kIUriRuntimeClassFactory = {0x44A9796F, 0x723E, 0x4FDF, {0xA2, 0x18, 0x03, 0x3E, 0x75, 0xB0, 0xC0, 0x84}};
inline constexpr unsigned kCreateUri = 6;
// IAsyncInfo: Status, ErrorCode, Cancel, Close.
inline constexpr Guid kIAsyncInfo = {0x00000036, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr unsigned kAsyncStatus = 7, kAsyncErrorCode = 8, kAsyncCancel = 9, kAsyncClose = 10;
// The deployment operation's GetResults(out result), and the result's ErrorText and
// ExtendedErrorCode.
inline constexpr unsigned kGetResults = 10, kResultErrorText = 6, kResultExtendedErrorCode = 8;
// The iterable's First, and its iterator's Current, HasCurrent and MoveNext.
inline constexpr unsigned kFirst = 6, kCurrent = 6, kHasCurrent = 7, kMoveNext = 8;
// IPackage's Id; the id's Name, Publisher, FullName and FamilyName.
inline constexpr unsigned kPackageId = 6, kIdName = 6, kIdPublisher = 10, kIdFullName = 12, kIdFamilyName = 13;
// IPackage8: InstalledPath, EffectiveExternalPath, UserExternalPath.
inline constexpr Guid kIPackage8 = {0x2C584F7B, 0xCE2A, 0x4BE6, {0xA0, 0x93, 0x77, 0xCF, 0xBB, 0x2A, 0x7E, 0xA1}};
inline constexpr unsigned kInstalledPath = 9, kEffectiveExternalPath = 12, kUserExternalPath = 14;

}  // namespace yeld::winrt::ids
