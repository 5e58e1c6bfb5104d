/*
 * Owns the state file's mapping from install to detach, and reads the violations kept in it.
 */
#include "support/sim_board.h"

#include <cstdlib>

SimBoard::SimBoard() : path_(dir_.file("board.sim")) {
    state_ = boardsim_state_install(path_.c_str());
    preloaded_ = boardsim_preloaded();
}

SimBoard::~SimBoard() {
    unsetenv(kBoardSimStateEnv);
    boardsim_state_detach(state_);
}

std::vector<std::string> SimBoard::violations() const {
    std::vector<std::string> texts;
    char text[kBoardSimViolationText];
    // Counts down to 0, so the largest step back comes first.
    for (uint32_t back = kBoardSimViolationSlots; back-- > 0;)
        if (boardsim_violation_text(state_, back, text, sizeof text)) texts.emplace_back(text);
    return texts;
}
