// A private emulated board for one test: a fresh state file in a temporary folder that
// the preloaded board simulator uses from the next device open on (see
// boardsim/boardsim_client.h). Construct it before the code under test opens a device.
#pragma once
#include <string>
#include <vector>

#include "boardsim/boardsim_client.h"
#include "support/tempdir.h"

class SimBoard {
  public:
    // Creates the state (defaults: readings, inputs and outputs 0, no faults) and points
    // TALVIK_BOARDSIM_STATE at it. ok() tells whether that worked and the simulator is
    // preloaded into this process.
    SimBoard();
    // Unsets TALVIK_BOARDSIM_STATE (later opens use a private state) and unmaps the state.
    ~SimBoard();
    SimBoard(const SimBoard &) = delete;
    SimBoard &operator=(const SimBoard &) = delete;

    bool ok() const { return state_ != nullptr && preloaded_; }
    BoardSimState *operator->() const { return state_; }
    BoardSimState &state() const { return *state_; }
    const std::string &path() const { return path_; }

    // The kept violation texts, oldest first.
    std::vector<std::string> violations() const;

  private:
    TempDir dir_;
    std::string path_;
    BoardSimState *state_ = nullptr;
    bool preloaded_ = false;
};
