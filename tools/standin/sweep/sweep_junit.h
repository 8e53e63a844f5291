// A sweep as JUnit XML, the form CI servers show test results in: one
// <testsuite>, one <testcase> per run with a verdict, a bad verdict as a
// <failure>, an unreached one as <skipped>.
#pragma once

#include "sweep_report.h"

#include <string>
#include <vector>

namespace standin {

// The document for `results` (in any order: written in plan order), a sweep
// of `command` (its reproducer part) that took `seconds` in all.
std::string junit_xml(const std::string &command, double seconds, std::vector<variant_result> results);

} // namespace standin
