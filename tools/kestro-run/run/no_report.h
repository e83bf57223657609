// Why a program left no report: said on standard error with its status.
#pragma once

#include <string>

#include "run/launch.h"
#include "run/program_report.h"

void say_no_report(const std::string &path, const program_report &r, const program_end &end);
