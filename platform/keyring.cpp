// libsecret's synchronous calls, each run on a thread of its own so that a
// Secret Service that does not answer costs a few seconds, not the D-Bus
// time-out of 25 s. Searches never unlock (that would bring up the desktop's
// prompt from wherever we are): a locked item comes back locked.
#include "platform/keyring.h"

#include <libsecret/secret.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace wendmark::platform {
namespace {

// Covers a whole lookup or store, connecting to the service included, not each call within it.
constexpr auto kKeyringWait = std::chrono::seconds(5);

// Shared by searching and storing, so both describe an item by the same attributes.
// SECRET_SCHEMA_DONT_MATCH_NAME makes a search go by the attributes alone, not by the schema's
// name. The entry with a null name ends the attribute list.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.wendmark.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"secret", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &schema;
}

// These deleters let `std::unique_ptr` release GLib and libsecret objects, so that the early
// returns below need no clean-up of their own.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// Takes over `error`, which may be null: it is freed on return, after its message has been copied
// into `detail`. A caller must not free or read it afterwards.
KeyringResult Unavailable(GError* error, const char* what) {
  std::unique_ptr<GError, ErrorFree> owned(error);
  KeyringResult r;
  r.state = KeyringResult::State::Unavailable;
  r.detail = std::string(what) + (error != nullptr ? std::string(": ") + error->message : std::string());
  return r;
}

// The service, without opening a session or loading collections: a session
// bus with no Secret Service on it fails here.
std::unique_ptr<SecretService, ObjectUnref> Service(KeyringResult* failure) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) *failure = Unavailable(error, "no keyring");
  // Frees the error only when a service came back as well; without one, Unavailable has already
  // freed it and a second free would corrupt the heap.
  if (error != nullptr && service != nullptr) g_error_free(error);
  return std::unique_ptr<SecretService, ObjectUnref>(service);
}

// Lookup and Store both build their key here: the same name and folder must give the same
// attributes, or a stored secret would not be found again. The closing nullptr ends the variable
// argument list.
std::unique_ptr<GHashTable, TableUnref> Attributes(const std::string& name, const std::string& folder) {
  return std::unique_ptr<GHashTable, TableUnref>(secret_attributes_build(
      Schema(), "application", "wendmark", "secret", name.c_str(), "folder", folder.c_str(), nullptr));
}

KeyringResult Lookup(const std::string& name, const std::string& folder) {
  KeyringResult result;
  auto service = Service(&result);
  if (!service) return result;
  GError* error = nullptr;
  auto attributes = Attributes(name, folder);
  // Without SECRET_SEARCH_ALL at most one item comes back, which is why only the head of the list
  // is looked at below.
  GList* items =
      secret_service_search_sync(service.get(), Schema(), attributes.get(),
                                 static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
  if (error != nullptr) {
    g_list_free_full(items, g_object_unref);
    return Unavailable(error, "the keyring cannot be searched");
  }
  // GLib's empty list is a null pointer, so no match ends here with nothing to free.
  if (items == nullptr) return {KeyringResult::State::NotFound, {}, {}};
  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) {
    result = {KeyringResult::State::Locked, {}, "the keyring is locked"};
  } else if (SecretValue* value = secret_item_get_secret(item)) {
    // The value comes with a reference of its own, released by `owned`; the bytes are copied out
    // by length before that, so a zero byte within the secret does not cut it short.
    std::unique_ptr<SecretValue, ValueUnref> owned(value);
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    result = {KeyringResult::State::Found, std::string(data, length), {}};
  } else {
    // An item that says it is unlocked but yields no value is reported as Locked too, with a
    // `detail` that tells the two cases apart.
    result = {KeyringResult::State::Locked, {}, "the keyring did not hand the secret out"};
  }
  // Releases the items along with the list; `item` is only borrowed from it and must not be used
  // after this.
  g_list_free_full(items, g_object_unref);
  return result;
}

KeyringResult Store(const std::string& name, const std::string& folder, const std::string& label,
                    const std::string& secret) {
  KeyringResult result;
  auto service = Service(&result);
  if (!service) return result;
  GError* error = nullptr;
  // A locked default collection would bring up the unlock prompt: refused
  // here instead.
  std::unique_ptr<SecretCollection, ObjectUnref> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr) return Unavailable(error, "the keyring has no default collection");
  // No error and no collection means that nothing is assigned to the default alias.
  if (!collection) return {KeyringResult::State::Unavailable, {}, "the keyring has no default collection"};
  if (secret_collection_get_locked(collection.get())) {
    return {KeyringResult::State::Locked, {}, "the keyring is locked"};
  }
  auto attributes = Attributes(name, folder);
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));
  // An item with the same attributes is replaced, not doubled. The label is not among them, so a
  // new label does not make a second item.
  if (!secret_service_store_sync(service.get(), Schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), nullptr, &error)) {
    return Unavailable(error, "the keyring did not store the secret");
  }
  if (error != nullptr) g_error_free(error);
  return {KeyringResult::State::Found, secret, {}};
}

// Runs `work` aside and waits at most kKeyringWait for it; the thread is
// left to end alone when it takes longer.
template <typename Work>
KeyringResult WithinLimit(Work work) {
  // Shared with the thread, because this function may return first. If the service takes 7 s, the
  // caller gets Unavailable after 5 and the thread still has a live promise to fill at 7, though
  // nobody reads it. A store reported as unanswered may therefore still take effect later.
  auto promise = std::make_shared<std::promise<KeyringResult>>();
  std::future<KeyringResult> done = promise->get_future();
  std::thread([promise, work = std::move(work)] { promise->set_value(work()); }).detach();
  if (done.wait_for(kKeyringWait) != std::future_status::ready) {
    return {KeyringResult::State::Unavailable, {}, "the keyring did not answer"};
  }
  return done.get();
}

}  // namespace

KeyringResult KeyringLookup(const std::string& name, const std::string& folder) {
  // Captured by copy: the thread can outlive this call and the caller's strings, so references
  // could dangle.
  return WithinLimit([name, folder] { return Lookup(name, folder); });
}

KeyringResult KeyringStore(const std::string& name, const std::string& folder, const std::string& label,
                           const std::string& secret) {
  return WithinLimit([name, folder, label, secret] { return Store(name, folder, label, secret); });
}

}  // namespace wendmark::platform
