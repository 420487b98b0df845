// spdlog's compiled part, built into the binary from the installed headers
// rather than loaded from libspdlog.so: a shared library keeps its symbol,
// string and relocation tables resident for the whole run (about 0.4 MiB at
// idle), while only the few functions used here end up in the binary.
// Every other file sees the declarations only (SPDLOG_COMPILED_LIB); a
// template of spdlog's that the service starts to use (another sink, say)
// needs its explicit instantiation here, as spdlog's own sources do.
#ifndef SPDLOG_COMPILED_LIB
#error "spdlog_build.cpp needs SPDLOG_COMPILED_LIB"
#endif

#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/spdlog-inl.h>

#include <mutex>

template class spdlog::sinks::base_sink<std::mutex>;
template class spdlog::sinks::base_sink<spdlog::details::null_mutex>;
template class spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_mutex>;
