// Where the foundation library reports: misuse of strings, the buffer census and
// debug lines of its streams. The service installs functions that forward to the
// log; before that nothing is reported. Safe to call from any thread.
#pragma once

using DiagnosticLogFn = void (*)(int level, const char* text);
using DiagnosticDebugFn = void (*)(const char* category, const char* text);

void setDiagnosticLog(DiagnosticLogFn fn);
void diagnosticLog(int level, const char* text);
void setDiagnosticDebug(DiagnosticDebugFn fn);
void diagnosticDebug(const char* category, const char* text);
