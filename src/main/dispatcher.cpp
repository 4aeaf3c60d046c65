/*
 * Carries the page's named calls to their handlers through one table of commands, built once on
 * first use. Each entry pairs a name with its argument keys and types, a mode and a body.
 * invoke_handler looks the name up by length and returns false for a name the table lacks or whose
 * body is empty. A sync command runs on the calling thread; an async one is queued on the
 * application's tasks. Either way run_command checks nesting, decodes, runs the body and answers
 * exactly once through AnswerOnce, and the call's JSON is wiped when its holder goes. Any
 * exception stops the process.
 */
#include "main/dispatcher.hpp"

#include <exception>
#include <utility>

#include "app/application.hpp"
#include "app/blocking_pool.hpp"
#include "app/key_page.hpp"
#include "chat/accept_invite.hpp"
#include "chat/contacts.hpp"
#include "chat/decoy_contacts.hpp"
#include "chat/deputy.hpp"
#include "chat/invite.hpp"
#include "chat/open_chat.hpp"
#include "chat/poll_timing.hpp"
#include "chat/send.hpp"
#include "custody/account_create.hpp"
#include "custody/build_info.hpp"
#include "custody/lock_policy.hpp"
#include "custody/unlock.hpp"
#include "groups/admin_changes.hpp"
#include "groups/admit.hpp"
#include "groups/delete_contact.hpp"
#include "groups/found.hpp"
#include "groups/friends.hpp"
#include "groups/group_relay.hpp"
#include "groups/join_request.hpp"
#include "groups/own_name.hpp"
#include "groups/poll_tick.hpp"
#include "groups/retry_publish.hpp"
#include "groups/send.hpp"
#include "groups/sync.hpp"
#include "main/inline_commands.hpp"
#include "main/qr.hpp"
#include "platform/fatal.hpp"
#include "platform/folders.hpp"
#include "relay/relay_address.hpp"
#include "relay/tor_start.hpp"
#include "tor/bridges.hpp"

namespace qv::app {

namespace {

using json = nlohmann::json;
using enum ArgType;

// Short names for the two modes, so that each table row below fits on its line.
constexpr CommandMode S = CommandMode::sync;
constexpr CommandMode A = CommandMode::async;

// Decodes the arguments and runs the body; the answer goes out after both.
// An exception out of either is a broken invariant: no answer is made up
// for it, and the process stops with the command's name (never the
// exception's text, which may quote what the page sent).
void run_command(Application& app, const CommandEntry& entry, const json& args,
                 detail::AnswerOnce& answer) {
  // Stays empty unless the try block finishes; it is only sent after the block.
  CommandResult result;
  try {
    // Before any key is read: nothing of the command, nor of its decoding,
    // walks a value nested past the cap.
    if (json_deeper_than(args, kMaxArgsDepth)) {
      answer.send(std::unexpected(too_deep_text(entry.name)));
      return;
    }
    // A missing or mistyped key becomes the answer as it is, and the body is never called.
    auto decoded = decode_args(entry.name, entry.args, args);
    result = decoded ? entry.body(app, *decoded) : CommandResult(std::unexpected(decoded.error()));
  } catch (...) {
    // Only the command's name joins the fatal text, whatever was thrown.
    qv::fatal("komut yarıda kaldı, durum tutarsız olabilir: " + std::string(entry.name));
  }
  // Outside the try block, so an exception thrown by the responder itself is not turned into the
  // fatal stop above.
  answer.send(std::move(result));
}

// Turns a plain JSON value into a successful result, for bodies whose functions return JSON
// instead of a CommandResult.
CommandResult ok(json value) { return value; }

// The page's commands, with their argument keys and types in the order they
// are decoded, and their mode. A body left empty is not built yet.
std::vector<CommandEntry> page_commands() {
  // Entries keep the order of the add calls; CommandTable indexes them by position.
  std::vector<CommandEntry> t;
  // A body left out stays empty: dispatch then returns false for that name, and unwired_commands
  // lists it.
  auto add = [&](std::string_view name, std::vector<ArgDef> args, CommandMode mode,
                 CommandBody body = {}) {
    t.push_back({name, std::move(args), mode, std::move(body)});
  };

  // Asynchronous: they wait for relays, Tor, proofs of work or Argon2id.
  add("group_retry_publish", {{"index", u8}}, A, [](Application& app, const CommandArgs& a) {
    // Each accessor's index is the key's place in this entry's list and must ask for the type
    // declared there; any mismatch stops the process. Here a.u8(0) is "index".
    return groups::group_retry_publish(app.state(), groups::production_group_relay(app), a.u8(0));
  });
  add("group_friend_request", {{"index", u8}, {"memberIdx", u8}}, A,
      [](Application& app, const CommandArgs& a) {
        // For two-key rows like this one, a.u8(0) reads "index" and a.u8(1) reads "memberIdx", in
        // the order the list gives.
        return groups::group_friend_request(app.state(), groups::production_group_relay(app),
                                            a.u8(0), a.u8(1));
      });
  add("group_friend_accept", {{"index", u8}, {"fromIdx", u8}}, A,
      [](Application& app, const CommandArgs& a) {
        return groups::group_friend_accept(app.state(), app.events(),
                                           groups::production_group_relay(app), a.u8(0), a.u8(1));
      });
  add("group_create", {}, A, [](Application& app, const CommandArgs&) {
    return groups::group_create(app.state(), app.events(), groups::production_group_relay(app));
  });
  add("mark_sas_verified", {{"index", u64}}, A, [](Application& app, const CommandArgs& a) {
    return chat::mark_sas_verified(app.state(), a.u64(0));
  });
  add("assign_deputy", {{"index", u64}}, A,
      [](Application& app, const CommandArgs& a) { return chat::assign_deputy(app, a.u64(0)); });
  add("create_deputy_qr", {{"index", u64}}, A, [](Application& app, const CommandArgs& a) {
    return chat::create_deputy_qr(app.state(), a.u64(0));
  });
  add("accept_deputy_qr", {{"index", u64}, {"qr", string}}, A,
      [](Application& app, const CommandArgs& a) {
        return chat::accept_deputy_qr(app.state(), a.u64(0), a.string(1));
      });
  add("clear_deputy", {{"index", u64}}, A, [](Application& app, const CommandArgs& a) {
    return chat::clear_deputy(app.state(), a.u64(0));
  });
  add("send_wipe_to_appointer", {{"index", u64}}, A, [](Application& app, const CommandArgs& a) {
    return chat::send_wipe_to_appointer(app, a.u64(0));
  });
  add("close_contact", {}, A, [](Application& app, const CommandArgs&) {
    return ok(chat::close_contact(app.state(), app.events()));
  });
  add("set_petname", {{"index", u64}, {"name", string}}, A,
      [](Application& app, const CommandArgs& a) {
        return chat::set_petname(app.state(), a.u64(0), a.string(1));
      });
  add("set_relay", {{"relay", string}, {"confirmChange", boolean}}, A,
      [](Application& app, const CommandArgs& a) {
        return relay::set_relay(app.state(), a.string(0), a.boolean(1));
      });
  add("open_contact", {{"index", u64}}, A, [](Application& app, const CommandArgs& a) {
    return chat::open_contact(app.state(), app.events(), a.u64(0));
  });
  add("start_tor", {{"torPath", string}}, A, [](Application& app, const CommandArgs& a) {
    return relay::start_tor(app.state(), app.events(), app.blocking(), a.string(0));
  });
  // "groupIndex" may be null or left out, and both reach create_invite as none.
  add("create_invite", {{"ttlSecs", u32}, {"groupIndex", optional_u8}}, A,
      [](Application& app, const CommandArgs& a) {
        return chat::create_invite(app, a.u32(0), a.optional_u8(1));
      });
  add("cancel_invite", {}, A,
      [](Application& app, const CommandArgs&) { return chat::cancel_invite(app.state()); });
  add("delete_contact", {{"index", u64}, {"notify", boolean}}, A,
      [](Application& app, const CommandArgs& a) {
        return groups::delete_contact(app, a.u64(0), a.boolean(1));
      });
  add("accept_invite", {{"link", string}}, A,
      [](Application& app, const CommandArgs& a) { return chat::accept_invite(app, a.string(0)); });
  add("send_message", {{"text", string}}, A,
      [](Application& app, const CommandArgs& a) { return chat::send_message(app, a.string(0)); });
  add("group_set_my_name", {{"index", u8}, {"name", string}}, A,
      [](Application& app, const CommandArgs& a) {
        return groups::group_set_my_name(app, a.u8(0), a.string(1));
      });
  add("group_sync", {{"index", u8}}, A, [](Application& app, const CommandArgs& a) {
    return groups::group_sync(app.state(), app.events(), groups::production_group_relay(app),
                              a.u8(0));
  });
  add("group_send", {{"index", u8}, {"text", string}}, A,
      [](Application& app, const CommandArgs& a) {
        return groups::group_send(app.state(), groups::production_group_relay(app), a.u8(0),
                                  a.string(1));
      });
  add("group_poll_tick", {}, A, [](Application& app, const CommandArgs&) {
    return groups::group_poll_tick(app.state(), app.events(), groups::production_group_relay(app));
  });
  add("group_join_request", {{"contact", u32}}, A, [](Application& app, const CommandArgs& a) {
    return groups::group_join_request(app, a.u32(0));
  });
  // The media arrives as a JSON array of integers from 0 to 255, decoded into a byte vector.
  add("send_media", {{"mime", u8}, {"bytes", bytes}}, A,
      [](Application& app, const CommandArgs& a) {
        return chat::send_media(app, a.u8(0), a.bytes(1));
      });
  add("group_send_media", {{"index", u8}, {"mime", u8}, {"bytes", bytes}}, A,
      [](Application& app, const CommandArgs& a) {
        return groups::group_send_media(app.state(), groups::production_group_relay(app), a.u8(0),
                                        a.u8(1), a.bytes(2));
      });
  add("group_admit", {{"index", u8}, {"contact", u32}}, A,
      [](Application& app, const CommandArgs& a) {
        return groups::group_admit(app, a.u8(0), a.u32(1));
      });
  add("group_rename", {{"index", u8}, {"name", string}}, A,
      [](Application& app, const CommandArgs& a) {
        return groups::group_rename(app.state(), groups::production_group_relay(app), a.u8(0),
                                    a.string(1));
      });
  add("group_remove_member", {{"index", u8}, {"memberIdx", u8}}, A,
      [](Application& app, const CommandArgs& a) {
        return groups::group_remove_member(app, groups::production_group_relay(app), a.u8(0),
                                           a.u8(1));
      });
  add("group_leave", {{"index", u8}}, A,
      [](Application& app, const CommandArgs& a) { return groups::group_leave(app, a.u8(0)); });
  add("group_disband", {{"index", u8}, {"force", boolean}}, A,
      [](Application& app, const CommandArgs& a) {
        return groups::group_disband(app.state(), app.events(), groups::production_group_relay(app),
                                     a.u8(0), a.boolean(1));
      });
  // The three passwords are held as strings in the decoded arguments, which zero them when
  // destroyed; the call's JSON copy is zeroed by its WipingJson holder.
  add("create_account", {{"unlockPw", string}, {"decoyPw", string}, {"wipePw", string}}, A,
      [](Application& app, const CommandArgs& a) {
        return custody::create_account(app.state(), app.blocking(), a.string(0), a.string(1),
                                       a.string(2), chat::add_decoy_contacts);
      });
  // The password follows the same path as create_account's: both of its copies are zeroed once the
  // call ends.
  add("unlock_account", {{"password", string}}, A, [](Application& app, const CommandArgs& a) {
    return custody::unlock_account(app.state(), app.blocking(), a.string(0));
  });
  add("set_wipe_limit", {{"limit", u32}}, A, [](Application& app, const CommandArgs& a) {
    return custody::set_wipe_limit(app.state(), a.u32(0));
  });

  // Synchronous: local work only, answered on the calling thread.
  add("group_friend_reject", {{"index", u8}, {"fromIdx", u8}}, S,
      [](Application& app, const CommandArgs& a) {
        return ok(groups::group_friend_reject(app.state(), a.u8(0), a.u8(1)));
      });
  // The body uses no application state; the bridges file's path comes from the platform layer.
  add("set_bridges", {{"lines", string}}, S, [](Application&, const CommandArgs& a) {
    return tor::set_bridges(platform::bridges_path(), a.string(0));
  });
  add("poll_timing", {}, S,
      [](Application& app, const CommandArgs&) { return ok(chat::poll_timing(app.state())); });
  add("set_focus_lock", {{"secs", u64}}, S, [](Application& app, const CommandArgs& a) {
    return custody::set_focus_lock(app.state(), a.u64(0));
  });
  add("note_activity", {}, S,
      [](Application& app, const CommandArgs&) { return ok(custody::note_activity(app.state())); });
  add("list_contacts", {}, S,
      [](Application& app, const CommandArgs&) { return ok(chat::list_contacts(app.state())); });
  add("has_default_relay", {}, S,
      [](Application&, const CommandArgs&) { return relay::has_default_relay(); });
  add("is_tor_ready", {}, S,
      [](Application& app, const CommandArgs&) { return relay::is_tor_ready(app.state()); });
  add("relay_qr_text_cmd", {}, S,
      [](Application& app, const CommandArgs&) { return relay::relay_qr_text_cmd(app.state()); });
  // A pure computation on the given base; the number is wrapped in JSON for the answer.
  add("poll_delay_secs", {{"baseSecs", u32}}, S, [](Application&, const CommandArgs& a) {
    return ok(nlohmann::json(chat::poll_delay_secs(a.u32(0))));
  });
  add("pair_request_pending", {}, S,
      [](Application& app, const CommandArgs&) { return chat::pair_request_pending(app.state()); });
  add("pair_approve", {}, S,
      [](Application& app, const CommandArgs&) { return chat::pair_approve(app.state()); });
  add("pair_reject", {}, S,
      [](Application& app, const CommandArgs&) { return chat::pair_reject(app.state()); });
  // The explicit return type makes the lambda's result a CommandResult, so what media_limits
  // returns is converted to it.
  add("media_limits", {}, S,
      [](Application&, const CommandArgs&) -> CommandResult { return chat::media_limits(); });
  add("build_info", {}, S,
      [](Application&, const CommandArgs&) { return ok(custody::build_info()); });
  add("keystore_status", {}, S,
      [](Application&, const CommandArgs&) { return ok(custody::keystore_status()); });
  add("reset_orphan_vault", {}, S, [](Application& app, const CommandArgs&) {
    return custody::reset_orphan_vault(app.state());
  });
  add("unlock_gate", {}, S,
      [](Application&, const CommandArgs&) { return ok(custody::unlock_gate()); });
  add("lock_policy", {}, S,
      [](Application& app, const CommandArgs&) { return ok(custody::lock_policy(app.state())); });
  // The memory lock of the open session, and where a new account's key
  // would be kept (the creation screen says it before the account exists).
  add("security_state", {}, S, [](Application& app, const CommandArgs&) {
    // Adds "keyStore" to the session's security answer, so the creation screen can say where a new
    // account's key would be kept before the account exists.
    nlohmann::json answer = security_state(app.state());
    answer["keyStore"] = custody::new_account_key_home();
    return ok(std::move(answer));
  });
  add("group_friend_requests", {}, S,
      [](Application& app, const CommandArgs&) { return ok(group_friend_requests(app.state())); });
  add("group_list", {}, S,
      [](Application& app, const CommandArgs&) { return ok(group_list(app.state())); });
  add("group_join_reqs", {}, S,
      [](Application& app, const CommandArgs&) { return ok(group_join_reqs(app.state())); });
  add("group_join_req_dismiss", {{"contact", u64}}, S, [](Application& app, const CommandArgs& a) {
    return group_join_req_dismiss(app.state(), a.u64(0));
  });
  add("get_relay", {}, S,
      [](Application& app, const CommandArgs&) { return ok(get_relay(app.state())); });
  add("get_bridges", {}, S,
      [](Application&, const CommandArgs&) { return tor::get_bridges(platform::bridges_path()); });
  add("pair_pending_sas", {}, S,
      [](Application& app, const CommandArgs&) { return ok(pair_pending_sas(app.state())); });
  // The explicit return type lets this body return both a failure and a JSON value.
  add("qr_svg", {{"data", string}}, S, [](Application&, const CommandArgs& a) -> CommandResult {
    auto svg = qr_svg(a.string(0));
    // A failure from qr_svg is passed on as the command's error; a success goes back as a JSON
    // string holding the SVG.
    if (!svg) return std::unexpected(std::move(svg.error()));
    return nlohmann::json(std::move(*svg));
  });
  return t;
}

}  // namespace

// The answer for a name the table lacks; invoke_handler itself only returns false.
std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// Checks every name while building the buckets. A name outside the allowed length range, or one
// already present, stops the process.
CommandTable::CommandTable(std::vector<CommandEntry> entries) : entries_(std::move(entries)) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string_view name = entries_[i].name;
    if (name.size() < kMinCommandName || name.size() > kMaxCommandName)
      qv::fatal("komut tablosu bozuk: ad uzunluğu sınır dışında: " + std::string(name));
    // find is asked before this entry's index is pushed, so it sees only earlier entries; a hit
    // therefore means a duplicate.
    if (find(name) != nullptr) qv::fatal("komut tablosu bozuk: ad iki kez: " + std::string(name));
    // by_length_ is indexed by the name's length; each bucket holds the positions of the names of
    // that length.
    by_length_[name.size()].push_back(i);
  }
}

const CommandEntry* CommandTable::find(std::string_view name) const noexcept {
  // Rejects an out-of-range length before it is used as an index into by_length_, so a name of any
  // length from the page is looked up without risk.
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  // Only names of the same length are compared. For example, "group_list" (10 bytes) is checked
  // only against other 10-byte names.
  for (std::size_t i : by_length_[name.size()])
    if (entries_[i].name == name) return &entries_[i];
  return nullptr;
}

const CommandTable& command_table() {
  // A function-local static: page_commands runs once, on the first call, and later calls get the
  // same table.
  static const CommandTable table(page_commands());
  return table;
}

// Lists the names whose body is empty, in table order.
std::vector<std::string_view> unwired_commands() {
  std::vector<std::string_view> out;
  for (const CommandEntry& e : command_table().entries())
    if (!e.body) out.push_back(e.name);
  return out;
}

namespace detail {

// An AnswerOnce destroyed while it still holds its responder answers with kJobNotStarted, so a
// call that never ran still gets an answer.
AnswerOnce::~AnswerOnce() {
  if (respond_) send(std::unexpected(std::string(kJobNotStarted)));
}

void AnswerOnce::send(CommandResult result) {
  // The responder is taken out before it is called, so a second send, or the destructor, finds
  // nothing. Each call is answered at most once.
  Responder respond = std::exchange(respond_, nullptr);
  if (respond) respond(std::move(result));
}

bool dispatch(Application& app, const CommandTable& table, Invocation call) {
  const CommandEntry* entry = table.find(call.name);
  if (entry == nullptr || !entry->body) return false;  // the responder stays with the shell

  // The responder passes to AnswerOnce only after the lookup succeeded.
  AnswerOnce answer(std::move(call.respond));
  if (entry->mode == CommandMode::sync) {
    // A local holder: the arguments are zeroed when dispatch returns, after run_command has
    // answered.
    const WipingJson args(std::move(call.args));
    run_command(app, *entry, args.get(), answer);
    return true;
  }
  // The task owns everything of the call, decoding included; the caller is
  // free the moment the task is queued.
  app.tasks().spawn([&app, entry = *entry, args = WipingJson(std::move(call.args)),
                     answer = std::move(answer)]() mutable {
    run_command(app, entry, args.get(), answer);
    return true;
  });
  // True as soon as the task is queued; the answer comes later through the responder.
  return true;
}

}  // namespace detail

// Every page call goes through the one static table.
bool invoke_handler(Application& app, Invocation call) {
  return detail::dispatch(app, command_table(), std::move(call));
}

}  // namespace qv::app
