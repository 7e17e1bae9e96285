#pragma once
// Diagnostic trace hook. The sink is empty by default, so trace calls cost a
// function call and nothing else; orvistarctl --trace points it at stderr.
#include <functional>
#include <string>

namespace orv {

using TraceSink = std::function<void(const std::string&)>;

// Installs the sink (an empty function restores the silent default).
void SetTraceSink(TraceSink sink);
bool TraceEnabled();

// Formats "%s Ln%d : %s\r\n" with file, line and message and hands it to the sink.
void TraceLine(const char* file, int line, const std::string& msg);

// Hands text to the sink unchanged (multi-line dumps such as hex traces).
void TraceRaw(const std::string& text);

// What the user should hear of while a library waits or falls back (a lock
// held by another run, unreadable settings). The program decides where it
// goes: orvistarctl and the desktop program print it on stderr. Without a
// sink a notice goes to the trace only; libraries never print themselves.
using NoticeSink = std::function<void(const std::string&)>;
void SetNoticeSink(NoticeSink sink);
// One line of text, without its line break.
void Notice(const std::string& text);

}  // namespace orv

#define ORV_TRACE(msg)                                   \
  do {                                                   \
    if (::orv::TraceEnabled()) ::orv::TraceLine(__FILE__, __LINE__, (msg)); \
  } while (0)
