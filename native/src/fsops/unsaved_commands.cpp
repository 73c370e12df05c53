/*
 * Binds the page's commands for unsaved copies to the store. Each handler decodes its arguments
 * while the call is at hand and passes a closure to on_store, which takes the reply and posts the
 * closure to UnsavedState's queue. The worker there runs the store method, turns its result into
 * JSON or passes on its error text, and answers the page. Nothing here waits for the store.
 */
#include <utility>

#include "fsops/commands.hpp"
#include "fsops/unsaved.hpp"

namespace lumra::fsops {
namespace {

// Decoded on the main thread; the store's work, and the reply, come on its own
// thread, in the order the page sent the commands, so a copy written after its drop
// was asked for can never come back.
Result on_store(Call& call, std::function<Result(UnsavedStore&)> body) {
  App& app = call.app;
  // Taken before the post, so that the job owns the reply and needs nothing of `call` once the
  // handler has returned. Only `app` is held by reference, so it has to outlive the queue.
  ReplyFn reply = std::exchange(*call.reply, nullptr);
  app.state<UnsavedState>().post([&app, body = std::move(body), reply = std::move(reply)](UnsavedStore& store) {
    reply(run_guarded_later(app, [&] { return body(store); }));
  });
  return Json(nullptr);  // not sent: the reply was taken
}

Json to_json(const UnsavedCopy& copy) {
  return Json{{"copy", copy.id}, {"project", copy.project}, {"path", copy.path}, {"bom", copy.bom},
              {"line_end", copy.line_end}, {"disk", copy.disk}, {"text", copy.text}};
}

Json to_json(const UnsavedListing& listing) {
  Json copies = Json::array();
  for (const auto& copy : listing.copies) copies.push_back(to_json(copy));
  Json aside = Json::array();
  for (const auto& each : listing.set_aside) aside.push_back(Json{{"path", each.path}, {"kept_in", each.kept_in}});
  return Json{{"copies", std::move(copies)}, {"set_aside", std::move(aside)}};
}

}  // namespace

void bind_unsaved_commands(CommandTable& table) {
  table.bind("unsaved_keep", [](Call& call) -> Result {
    UnsavedCopy copy;
    copy.id = call.args.text("copy");
    copy.project = call.args.text("project");
    copy.path = call.args.text("path");
    copy.text = call.args.text("text");
    copy.bom = call.args.boolean("bom");
    copy.line_end = call.args.text("lineEnd");
    copy.disk = call.args.text("disk");
    auto part = call.args.u32("part");
    auto parts = call.args.u32("parts");
    // `mutable` lets the job move the copy, with its text, into the store; such a job can run only
    // once. A text in three parts comes as three calls, with `part` 0, 1 and 2 and `parts` 3.
    return on_store(call, [copy = std::move(copy), part, parts](UnsavedStore& store) mutable -> Result {
      auto kept = store.keep_part(std::move(copy), part, parts);
      if (!kept) return std::unexpected(kept.error());
      return Json{{"kept", kept->kept}, {"dropped", kept->dropped}};
    });
  });
  table.bind("unsaved_drop", [](Call& call) -> Result {
    // The id is read into the closure here, as the arguments are not the job's to read later.
    return on_store(call, [id = call.args.text("copy")](UnsavedStore& store) { return nothing(store.drop(id)); });
  });
  table.bind("unsaved_list", [](Call& call) -> Result {
    return on_store(call, [](UnsavedStore& store) -> Result {
      auto listing = store.list();
      if (!listing) return std::unexpected(listing.error());
      return to_json(*listing);
    });
  });
  table.bind("unsaved_set_aside", [](Call& call) -> Result {
    return on_store(call, [id = call.args.text("copy")](UnsavedStore& store) -> Result {
      auto kept_in = store.set_aside(id);
      if (!kept_in) return std::unexpected(kept_in.error());
      return Json(*kept_in);
    });
  });
}

}  // namespace lumra::fsops
