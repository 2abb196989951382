#pragma once
// The embedded Python interpreter: one per process, used only from the main thread.
// Between calls the main thread does not hold the GIL, so the watchdog thread can take it.
#include <chrono>
#include <functional>
#include <string>

class TPythonEngine {
 public:
  static TPythonEngine& Instance();

  // Starts the interpreter on first use (Py_InitializeEx(0)); false with a reason when it cannot.
  bool Load(std::string* why = nullptr);
  bool Loaded() const;

  // Runs statements in __main__ (file name "<string>"). On error: false, message in *err and the
  // traceback written to the output callback.
  bool ExecString(const std::string& source, std::string* err = nullptr);
  // Evaluates an expression in __main__; the result as str() gives it.
  bool EvalString(const std::string& expr, std::string* result, std::string* err = nullptr);

  // Receives everything Python writes to sys.stdout and sys.stderr (UTF-8, as written).
  void SetOutput(std::function<void(const std::string&)> sink);

  // A call running longer than this is interrupted (KeyboardInterrupt-like error); 0 disables.
  void SetTimeout(std::chrono::milliseconds limit);
  std::chrono::milliseconds Timeout() const;
  // Interrupts the call running now, from any thread (a Stop button). No effect when idle.
  void Interrupt();

 private:
  TPythonEngine();
  ~TPythonEngine();
  struct TImpl;
  TImpl* d;
};
