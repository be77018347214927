#!/usr/bin/env bash
# The tests that run a job's work on a thread through a host, built with ThreadSanitizer in
# a build folder of its own (build-tsan/, SA_SANITIZE=thread) and run so that the first
# race it finds ends the run with its report: the Qt host's tests on Qt's offscreen
# platform (tests/app), the scripted host's threaded runs and the handlers' tests that run
# their work on a thread of its own (the window's-thread-reads tests among them). Not part
# of ./test.sh: each test runs several times slower so. JOBS compilers at a time (every
# core by default).
#
# Qt and glib are not built with ThreadSanitizer: the suppressions (tests/support/tsan.supp)
# leave unwatched only what Qt's and glib's own libraries do through the C library, never a
# frame of the program's own code.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
jobs="${JOBS:-$(nproc)}"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSA_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target ui_tests app_tests users_tests import_tests merge_tests shell_tests
export QT_QPA_PLATFORM=offscreen
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/support/tsan.supp"

# Runs the tests of build-tsan/<program> the gtest filter names; a filter that names no
# test (one renamed) fails the run rather than passing it unseen.
run() {
  local program=$1 filter=$2
  if ! "build-tsan/$program" --gtest_list_tests --gtest_filter="$filter" | grep -q '^  '; then
    echo "tsan.sh: no test of $program is named by $filter" >&2
    exit 1
  fi
  echo "== $program --gtest_filter=$filter"
  "build-tsan/$program" --gtest_filter="$filter"
}

run ui_tests 'ScriptedHost.*'
run app_tests '*'
run users_tests 'SessionsTest.AReadElsewhereThatOutlastsTheWaitEndsTheClearingAtThatDatabase:UserListTest.ASaveThatWaitsForAReadElsewhereGoesOnWhenItEndsAndLeavesTheTableWholeWhenItDoesNot'
run import_tests 'BarMovesTest.*:PrevYearTest.TheListIsReadUnderTheBusyPointerAndEveryMessageHasTheNormalOne:PrevYearTest.TheWindowsThreadOpensNoDatabaseInALocateOrBeforeAnImport:PrevYearTest.WhileTheListIsReadNoClientIsShownAndNoneCanBeImported:WholeImportTest.TheWindowIsPumpedAndTheBarMovesInsideTheStatements:WholeImportWhileReadTest.*:PersonalImportTest.TheButtonImportsOnceWhileThePageIsHeld:TrustImportTest.TheButtonsOfThePreviousYearPageCarryTrustsForward:CompanyImportTest.TheWindowsThreadTouchesNoFileInTheImportOfTheSelectedCompany'
run merge_tests 'MergeRunTest.TheBarMovesWithTheRowsOfEveryStepFromZeroToItsEnd:MergeRunTest.TheWindowsThreadOpensNoDatabaseInTheSelectionOrTheRun'
run shell_tests 'StartupTest.AStandAloneDatabaseChosenAsThePersonalMasterIsNamedAndAskedFor:StartupTest.TheStartPumpsAndNamesTheMasterWhileItsRepairWaitsForAnotherProgram'
echo "tsan.sh: no race found"
