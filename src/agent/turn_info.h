#pragma once
// The record of one running turn that the loop and every tool call share.
#include <string>

#include "core/file_locks.h"

namespace pennorak::agent {

struct TurnInfo {
  std::string project_id;
  std::string session_id;
  std::string turn_id;
  std::string session_title;
  core::HeldFileLocks held_file_locks;
  bool is_init_turn = false;
  bool agents_md_approved = false;
};

}  // namespace pennorak::agent
