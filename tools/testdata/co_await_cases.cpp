// Cases for check_co_await.py: every line marked "refused" must be reported, no other line.
// Not compiled; only its tokens count.
// The cases keep the shapes they test, one per line, so the formatter leaves them.
// clang-format off
asio::awaitable<void> cases(Writer& w, Request& r) {
  co_await f();
  x = co_await f();
  auto x2 = co_await f();
  const auto& [a, b] = co_await g(1, 2);
  if (ok) co_await f();
  if (Handler* h = match(p)) co_return co_await h->serve(w, r);
  if (ok) {
  } else co_await f();
  while (more) x = co_await next();
  switch (k) {
    case Kind::a:
      co_await f();
      break;
    default:
      co_await g();
  }
  co_await w.write("<a href=\"" + escape(url) + "\">" + text + "</a>");
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(init, token);
  co_await runBlocking([&] { work(); more(); });
  spawn(ctx, [&]() -> asio::awaitable<void> { co_await f(); }, detached);
  s = "if (!co_await f()) and a ) inside a string";
  // if (!co_await f()) in a comment
  /* x = co_await f() + 1; */
  const char c = ')';
  co_await w.write(R"x(if (co_await f()) )x");

  if (!co_await w.write(piece)) co_return;  // refused
  if (buffered() == 0 && co_await fill() == 0) fail();  // refused
  x = co_await f() + 1;  // refused
  use(co_await f());  // refused
  auto y = cond ? co_await f() : 0;  // refused
  while (co_await more()) {  // refused
  }
  x = co_await f(co_await g());  // refused
  for (auto& e : co_await list()) {  // refused
  }
  co_await f(), co_await g();  // refused
  if (ready &&
      co_await f()) {  // refused
  }
  x = co_await f()
      .value();
  co_return co_await f() == 0;  // refused
}
