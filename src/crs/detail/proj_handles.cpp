#include "crs/detail/proj_handles.hpp"

#include <new>
#include <string_view>

namespace zavo::crs::detail {

Context::Context() : ctx_(proj_context_create()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  proj_log_func(ctx_, this, &Context::log_sink);
}

Context::~Context() {
  proj_context_destroy(ctx_);
}

void Context::log_sink(void* self, int level, const char* message) {
  if (level != PJ_LOG_ERROR || message == nullptr) return;
  std::string_view text(message);
  // PROJ prefixes its messages with the API function's name; the rest is what the user needs.
  constexpr std::string_view kPrefix = "proj_create: ";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  static_cast<Context*>(self)->last_log_.assign(text);
}

std::string Context::error_message() const {
  if (!last_log_.empty()) return last_log_;
  const int code = proj_context_errno(ctx_);
  const char* text = code != 0 ? proj_context_errno_string(ctx_, code) : nullptr;
  return text != nullptr ? std::string(text) : std::string("unknown PROJ error");
}

Context& thread_context() {
  thread_local Context context;
  return context;
}

bool is_horizontal_type(PJ_TYPE type) {
  return type == PJ_TYPE_GEOGRAPHIC_2D_CRS || type == PJ_TYPE_GEOGRAPHIC_3D_CRS ||
         type == PJ_TYPE_PROJECTED_CRS;
}

PjPtr horizontal_part(PJ_CONTEXT* ctx, const PJ* crs) {
  PjPtr current(proj_clone(ctx, crs));
  // A bound CRS may wrap a compound one and a compound part may itself be bound: unwrap a few levels.
  for (int depth = 0; current && depth < 4; ++depth) {
    switch (proj_get_type(current.get())) {
      case PJ_TYPE_BOUND_CRS:
        current.reset(proj_get_source_crs(ctx, current.get()));
        break;
      case PJ_TYPE_COMPOUND_CRS:
        current.reset(proj_crs_get_sub_crs(ctx, current.get(), 0));
        break;
      default:
        return current;
    }
  }
  return current;
}

}  // namespace zavo::crs::detail
