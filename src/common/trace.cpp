/*
 * Routes trace lines and user notices to sinks installed at run time, each guarded by its own
 * mutex so that a sink can be swapped while other threads write. Setting the trace sink also sets
 * an atomic flag that TraceEnabled reads without locking.
 */
#include "common/trace.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace orv {
namespace {
std::mutex g_mutex;
TraceSink g_sink;
std::atomic<bool> g_enabled{false};
std::mutex g_noticeMutex;
NoticeSink g_notice;
}  // namespace

void SetTraceSink(TraceSink sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
  // An empty function turns tracing off.
  g_enabled = static_cast<bool>(g_sink);
}

bool TraceEnabled() { return g_enabled.load(std::memory_order_relaxed); }

void TraceLine(const char* file, int line, const std::string& msg) {
  std::string text(file);
  text += " Ln" + std::to_string(line) + " : " + msg + "\r\n";
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink) g_sink(text);
}

void TraceRaw(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink) g_sink(text);
}

void SetNoticeSink(NoticeSink sink) {
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  g_notice = std::move(sink);
}

void Notice(const std::string& text) {
  // Traced before the notice lock is taken, so a notice reaches the trace even when no notice sink
  // is set.
  ORV_TRACE("notice: " + text);
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  if (g_notice) g_notice(text);
}

}  // namespace orv
