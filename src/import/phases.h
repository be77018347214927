#pragma once
// The phases of an import run, as a failure names them.
#include <utility>

#include "dao/dao.h"

namespace imports {

// Runs one phase of a run: a failure of the data-access layer in it is thrown again as
// `Failure`, made from the phase and the layer's error; a `Failure` thrown by a phase
// inside it keeps the phase it names.
template <class Failure, class Phase, class Step>
auto InPhase(const Phase& phase, Step&& step) -> decltype(step()) {
  try {
    return std::forward<Step>(step)();
  } catch (const Failure&) {
    throw;
  } catch (const dao::Error& e) {
    throw Failure(phase, e);
  }
}

}  // namespace imports
