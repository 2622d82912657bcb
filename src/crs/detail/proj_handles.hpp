#pragma once
// Owning handles for PROJ objects and one PROJ context per owner.
//
// A PROJ context and the objects made in it must not be used by two threads at once. Each
// Projection and Transformer owns its own context; short-lived work (database lookups, WKT
// parsing) uses the calling thread's context.
#include <proj.h>

#include <memory>
#include <string>

namespace zavo::crs::detail {

struct PjDeleter {
  void operator()(PJ* object) const noexcept { proj_destroy(object); }
};
using PjPtr = std::unique_ptr<PJ, PjDeleter>;

struct PjListDeleter {
  void operator()(PJ_OBJ_LIST* list) const noexcept { proj_list_destroy(list); }
};
using PjListPtr = std::unique_ptr<PJ_OBJ_LIST, PjListDeleter>;

// A PROJ context that keeps PROJ's last error text instead of printing it on stderr.
class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  PJ_CONTEXT* get() const { return ctx_; }
  // PROJ's text for the last failure: its logged message when it logged one, else the text of
  // the context's error number.
  std::string error_message() const;

 private:
  static void log_sink(void* self, int level, const char* message);
  PJ_CONTEXT* ctx_ = nullptr;
  std::string last_log_;
};

// The calling thread's own context, made on first use and destroyed when the thread ends.
Context& thread_context();

// The horizontal CRS inside `crs`: the source of a bound CRS (WKT1 TOWGS84), the first part
// of a compound one. A new reference, or null when there is none.
PjPtr horizontal_part(PJ_CONTEXT* ctx, const PJ* crs);

bool is_horizontal_type(PJ_TYPE type);

}  // namespace zavo::crs::detail
