// Everything a test of the library needs, and the fixture most tests use.
#pragma once

#include "alloc_fault.h"
#include "child.h"
#include "clock.h"
#include "lock_holder.h"
#include "log_capture.h"
#include "privilege.h"
#include "sandbox.h"
#include "sys_fault.h"
#include "waits.h"

#include <gtest/gtest.h>

namespace kt
{

// A fresh installation root entered for the test, and its log lines.
class SandboxTest : public ::testing::Test
{
protected:
    Sandbox sb;
    LogCapture log;
};

} // namespace kt
