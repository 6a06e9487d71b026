-- wrk script: one non-streamed /v1/messages request, pinned to the
-- anthropic-api provider (the mock Messages API behind it).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-wm-provider"] = "anthropic-api"
wrk.body = '{"model":"claude-sonnet-4-6","max_tokens":64,' ..
           '"messages":[{"role":"user","content":"measure me"}]}'
