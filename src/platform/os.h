// The system this build is for, fixed at compile time, and what differs with
// it that the layers above need to know as a value. The one place above the
// system headers that tells the systems apart.
#pragma once

#include <cstdint>
#include <string_view>

enum class BuildOs : std::uint8_t { Linux, MacOs, Windows, OtherPosix };

#if defined(_WIN32)
inline constexpr BuildOs kBuildOs = BuildOs::Windows;
#elif defined(__APPLE__)
inline constexpr BuildOs kBuildOs = BuildOs::MacOs;
#elif defined(__linux__)
inline constexpr BuildOs kBuildOs = BuildOs::Linux;
#else
inline constexpr BuildOs kBuildOs = BuildOs::OtherPosix;
#endif

// Whether SIGINT and SIGTERM reach the program as signals it can handle. On
// Windows the program installs no console handler: an interrupt or a closed
// console ends it at once.
inline constexpr bool kHasStopSignals = kBuildOs != BuildOs::Windows;

// How messages say that a secrets file others could use was made private
// (make_file_private), and what couldn't be done.
inline constexpr std::string_view kPrivateFileMade =
    kBuildOs == BuildOs::Windows ? "its access list now admits only you" : "its mode is now 0600";
inline constexpr std::string_view kPrivateFileNotMade =
    kBuildOs == BuildOs::Windows ? "change its access list to admit only you" : "change its mode to 0600";

// What an executable's file name ends with.
inline constexpr std::string_view kExecutableSuffix = kBuildOs == BuildOs::Windows ? ".exe" : "";
