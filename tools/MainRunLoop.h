#pragma once

// The host's main thread as a host application's run loop: while a command
// runs on a host thread of its own, the main thread services the main queue,
// the host's own and, through performOnMainThread, each loaded plug-in's
// copy of it.

#include <functional>

namespace AmbrelHost::MainRunLoop {

// Runs work on a host thread and services the main queue on the calling
// thread (the process's main thread) until work has returned and what was
// queued on the main queue before then has run; returns what work returned.
// When the system refuses a thread, work runs on the calling thread and the
// main queue keeps its blocks.
int run(const std::function<int()>& work);

// AXPluginHostInfo's performOnMainThread: fn(arg) from the main queue, after
// what was queued before. Any thread may call it; context is not used.
void performOnMainThread(void* context, void (*fn)(void* arg), void* arg);

}  // namespace AmbrelHost::MainRunLoop
