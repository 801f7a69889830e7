#include "store/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string_view>

#include "orvanta/utf8.hpp"

namespace orvanta_gui {
namespace {

// Items carry the service and account names as attributes; the schema name is not matched, so
// an item stored by another client under the same two names is found as well.
const SecretSchema* api_key_schema() {
  static const SecretSchema schema = {
      "org.orvanta.gui.ApiKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct MainContextDeleter {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct CancellableDeleter {
  void operator()(GCancellable* c) const { g_object_unref(c); }
};
struct SourceDeleter {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};

// One asynchronous call driven to completion on a private main context, like libsecret's own
// sync calls, but cancelled once kKeyringTimeout has passed. The call's callback runs on this
// thread while the context is iterated.
class BoundedCall {
 public:
  BoundedCall()
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()),
        timer_(g_timeout_source_new(static_cast<guint>(kKeyringTimeout.count()))) {
    g_source_set_callback(
        timer_.get(),
        [](gpointer self) -> gboolean {
          g_cancellable_cancel(static_cast<BoundedCall*>(self)->cancellable_.get());
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_.get(), context_.get());
    g_main_context_push_thread_default(context_.get());
  }
  ~BoundedCall() {
    // A call that failed at once (no Secret Service on the bus) leaves clean-up work queued on
    // the context after its callback; unrun, its memory would be lost with the context.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  static void on_done(GObject*, GAsyncResult* result, gpointer self) {
    auto* call = static_cast<BoundedCall*>(self);
    call->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }

  // Runs the context until the call has completed; a cancelled call still completes (with
  // G_IO_ERROR_CANCELLED), so the result is always there when this returns.
  GAsyncResult* wait() {
    while (result_ == nullptr) g_main_context_iteration(context_.get(), TRUE);
    return result_;
  }

  void release_result() {
    if (result_ != nullptr) g_object_unref(result_);
    result_ = nullptr;
  }

 private:
  std::unique_ptr<GMainContext, MainContextDeleter> context_;
  std::unique_ptr<GCancellable, CancellableDeleter> cancellable_;
  std::unique_ptr<GSource, SourceDeleter> timer_;
  GAsyncResult* result_ = nullptr;
};

}  // namespace

bool keyring_set(const std::string& value) {
  // Stored as bytes so that a key is kept exactly, even one holding a NUL character.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  BoundedCall call;
  secret_password_store_binary(api_key_schema(), SECRET_COLLECTION_DEFAULT, "Orvanta API key", secret,
                               call.cancellable(), &BoundedCall::on_done, &call, "service", kKeyringService,
                               "username", kKeyringAccount, nullptr);
  secret_value_unref(secret);
  GError* error = nullptr;
  const bool stored = secret_password_store_finish(call.wait(), &error) != FALSE;
  g_clear_error(&error);
  call.release_result();
  return stored;
}

std::optional<std::string> keyring_get() {
  BoundedCall call;
  secret_password_lookup(api_key_schema(), call.cancellable(), &BoundedCall::on_done, &call, "service",
                         kKeyringService, "username", kKeyringAccount, nullptr);
  GError* error = nullptr;
  SecretValue* secret = secret_password_lookup_binary_finish(call.wait(), &error);
  call.release_result();
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  if (secret == nullptr) return std::nullopt;  // no such item
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret, &length);
  std::optional<std::string> out;
  // The key is text: a secret that is not UTF-8 counts as no key.
  if (orvanta::utf8::valid(std::string_view(bytes, length))) out.emplace(bytes, length);
  secret_value_unref(secret);
  return out;
}

void keyring_delete() {
  BoundedCall call;
  secret_password_clear(api_key_schema(), call.cancellable(), &BoundedCall::on_done, &call, "service",
                        kKeyringService, "username", kKeyringAccount, nullptr);
  GError* error = nullptr;
  secret_password_clear_finish(call.wait(), &error);
  g_clear_error(&error);
  call.release_result();
}

}  // namespace orvanta_gui
