#pragma once

#include <glog/logging.h>

// glog composes a whole record (thread id, local time) even when its severity
// is below the minimum, which costs more than the 1024-byte system call it
// describes; the pipes' INFO lines check first. The same records when INFO is on.
#define OSTREL_LOG_INFO LOG_IF(INFO, FLAGS_minloglevel <= google::GLOG_INFO)
