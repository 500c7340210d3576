"""Writes a tiny llama-architecture GGUF model that llama-server loads.

python3 tiny_llama_gguf.py OUT.gguf

Random weights, a byte-level vocabulary of a few hundred tokens and a plain chat template: what
it generates is noise, which is all the model-server tests need.
"""

import sys

import gguf
import numpy as np

out = sys.argv[1]
n_embd, n_ff, n_head, n_layer, n_ctx = 128, 256, 4, 2, 4096
rng = np.random.default_rng(7)

tokens = ["<unk>", "<s>", "</s>"] + ["<0x%02X>" % b for b in range(256)]
tokens += ["\u2581" + w for w in ("the", "a", "is", "of", "and", "to", "in", "it", "you", "file")]
tokens += [chr(c) for c in range(ord("a"), ord("z") + 1)] + ["\u2581"]
types = [2, 3, 3] + [6] * 256 + [1] * (len(tokens) - 259)
scores = [0.0] * len(tokens)

w = gguf.GGUFWriter(out, "llama")
w.add_name("tiny")
w.add_context_length(n_ctx)
w.add_embedding_length(n_embd)
w.add_block_count(n_layer)
w.add_feed_forward_length(n_ff)
w.add_head_count(n_head)
w.add_head_count_kv(n_head)
w.add_rope_dimension_count(n_embd // n_head)
w.add_layer_norm_rms_eps(1e-5)
w.add_file_type(gguf.LlamaFileType.ALL_F32)
w.add_tokenizer_model("llama")
w.add_token_list(tokens)
w.add_token_scores(scores)
w.add_token_types(types)
w.add_bos_token_id(1)
w.add_eos_token_id(2)
w.add_unk_token_id(0)
w.add_add_bos_token(True)
w.add_chat_template(
    "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}\n{% endfor %}"
    "{% if add_generation_prompt %}<|assistant|>{% endif %}")


def t(name, *shape):
    w.add_tensor(name, (rng.standard_normal(shape) * 0.02).astype(np.float32))


t("token_embd.weight", len(tokens), n_embd)
w.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
t("output.weight", len(tokens), n_embd)
for i in range(n_layer):
    p = "blk.%d." % i
    w.add_tensor(p + "attn_norm.weight", np.ones(n_embd, dtype=np.float32))
    t(p + "attn_q.weight", n_embd, n_embd)
    t(p + "attn_k.weight", n_embd, n_embd)
    t(p + "attn_v.weight", n_embd, n_embd)
    t(p + "attn_output.weight", n_embd, n_embd)
    w.add_tensor(p + "ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
    t(p + "ffn_gate.weight", n_ff, n_embd)
    t(p + "ffn_up.weight", n_ff, n_embd)
    t(p + "ffn_down.weight", n_embd, n_ff)

w.write_header_to_file()
w.write_kv_data_to_file()
w.write_tensors_to_file()
w.close()
