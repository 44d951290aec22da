// A scripted OpenAI-compatible chat model on the loopback: asked with tools, it calls the shell tool
// with the next command of its script (one per tool result already in the conversation), then
// answers "done"; asked without tools (titles and the like), it answers a short text. Every request
// is kept for the test to read.
import { createServer } from "node:http";

export function startModel(commands, shellTool = "bash") {
  const requests = [];
  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => { body += chunk; });
    req.on("end", () => {
      let request = {};
      try { request = JSON.parse(body); } catch { /* answered as text below */ }
      requests.push({ url: req.url, body: request });
      const messages = Array.isArray(request.messages) ? request.messages : [];
      const tools = Array.isArray(request.tools) ? request.tools.map((t) => t?.function?.name) : [];
      const done = messages.filter((m) => m.role === "tool").length;
      let delta, finish;
      if (tools.includes(shellTool) && done < commands.length) {
        const args = JSON.stringify({ command: commands[done], description: "scripted step" });
        delta = { role: "assistant", content: null, tool_calls: [{ index: 0, id: `call_${done + 1}`, type: "function", function: { name: shellTool, arguments: args } }] };
        finish = "tool_calls";
      } else {
        delta = { role: "assistant", content: tools.length ? "done" : "Scripted" };
        finish = "stop";
      }
      const chunk = (choice, extra = {}) => ({ id: "chatcmpl-1", object: "chat.completion.chunk", created: 0, model: request.model ?? "scripted", choices: [choice], ...extra });
      const usage = { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 };
      if (request.stream) {
        res.writeHead(200, { "content-type": "text/event-stream" });
        res.write(`data: ${JSON.stringify(chunk({ index: 0, delta, finish_reason: null }))}\n\n`);
        res.write(`data: ${JSON.stringify(chunk({ index: 0, delta: {}, finish_reason: finish }, { usage }))}\n\n`);
        res.end("data: [DONE]\n\n");
      } else {
        const message = { ...delta, tool_calls: delta.tool_calls?.map(({ index, ...call }) => call) };
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ id: "chatcmpl-1", object: "chat.completion", created: 0, model: request.model ?? "scripted", choices: [{ index: 0, message, finish_reason: finish }], usage }));
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ url: `http://127.0.0.1:${server.address().port}/v1`, requests, close: () => server.close() }));
  });
}
