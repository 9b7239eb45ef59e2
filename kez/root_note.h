// root_note.h: what kez says on standard error when it finds no driver: the
// machine root it looked in and how that root was chosen, or what the
// driver's host said of an open it refused or did not answer in time.
#pragma once

#include <filesystem>
#include <string>

namespace kez {

// The lines that follow "Unable to open device ..." (or stand for it in a
// mode that needs the machine): the root as an absolute path, where its
// name came from, whether it holds a machine, and that scripts/run must have
// started the driver's host with the same KORVALUNE_ROOT.
std::string root_note(const std::filesystem::path& root);

// The lines that follow "Unable to open device ..." after the calling
// thread's open failed: that the device refused the open for a share of
// handles used up (which share, and its size), or that its host did not
// answer in time; else the root note, since the host then most often runs
// on another root.
std::string open_failure_note(const std::filesystem::path& root);

}  // namespace kez
