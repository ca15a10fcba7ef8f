"""Independent reference for the emulated GEMMs.

Reads the cases a test wrote (cases.jsonl and raw buffers in one directory), recomputes every
product in float64 from the column-major operands as the BLAS interface defines them, and checks
the output region and that nothing outside it changed.

Tolerance: |got - ref| <= tol * (|alpha| * sum_p |op(A)[i][p]| |op(B)[p][j]| + |beta C0[i][j]|)
+ 1e-30, i.e. relative to the magnitude of the terms summed, which bounds f32 accumulation error
whatever the cancellation. tol is 1e-5 for f32 inputs and 1e-3 for f16 inputs (the f16 values
themselves are exact; the bound leaves room for f32 accumulation of longer sums).

For f16 operands the test also stores the f32 values they came from; numpy's float16 rounding of
those values must reproduce the stored bits exactly.
"""
import json
import os
import sys

import numpy as np

DTYPES = {0: np.float32, 2: np.float16, 14: None}
OP_N = 111


def load(directory, name, dtype):
    return np.fromfile(os.path.join(directory, name), dtype=dtype)


def values(directory, name, type_id):
    if type_id == 0:
        return load(directory, name, np.float32).astype(np.float64)
    if type_id == 2:
        return load(directory, name, np.float16).astype(np.float64)
    raise ValueError("type %d not covered" % type_id)


def operand(buf, base, rows, cols, ld, transposed):
    """op(X) as a rows x cols float64 matrix."""
    i = np.arange(rows)[:, None]
    p = np.arange(cols)[None, :]
    index = base + (p + i * ld if transposed else i + p * ld)
    return buf[index]


def check_case(directory, case):
    problems = []
    for side in ("a", "b"):
        source = case.get(side + "_source")
        if source:
            f32 = load(directory, source, np.float32)
            bits = load(directory, case[side], np.uint16)
            rounded = f32.astype(np.float16).view(np.uint16)
            bad = np.nonzero(rounded != bits)[0]
            if bad.size:
                problems.append("%s f16 conversion differs at %d of %d values (first %d: %r)" %
                                (side, bad.size, bits.size, bad[0], f32[bad[0]]))
    a = values(directory, case["a"], case["a_type"])
    b = values(directory, case["b"], case["b_type"])
    c0 = values(directory, case["c_before"], case["c_type"])
    c1 = values(directory, case["c_after"], case["c_type"])
    m, n, k = case["m"], case["n"], case["k"]
    alpha, beta = case["alpha"], case["beta"]
    tol = 1e-5 if case["a_type"] == 0 else 1e-3
    written = np.zeros(c1.size, dtype=bool)
    worst = 0.0
    for batch in range(case["batch"]):
        op_a = operand(a, batch * case["stride_a"], m, k, case["lda"], case["trans_a"] != OP_N)
        op_b = operand(b, batch * case["stride_b"], k, n, case["ldb"], case["trans_b"] != OP_N)
        ci = batch * case["stride_c"] + np.arange(m)[:, None] + np.arange(n)[None, :] * case["ldc"]
        before = c0[ci]
        ref = alpha * (op_a @ op_b) + (beta * before if beta != 0 else 0.0)
        scale = abs(alpha) * (np.abs(op_a) @ np.abs(op_b)) + abs(beta) * np.abs(before)
        err = np.abs(c1[ci] - ref) / (scale + 1e-30)
        worst = max(worst, float(err.max()))
        written[ci.ravel()] = True
    if worst > tol:
        problems.append("normalised error %.3g exceeds %.0e" % (worst, tol))
    untouched = ~written
    if np.any(c1[untouched] != c0[untouched]):
        problems.append("%d elements outside the output region changed" %
                        int(np.sum(c1[untouched] != c0[untouched])))
    return problems


def main():
    directory = sys.argv[1]
    failures = 0
    count = 0
    with open(os.path.join(directory, "cases.jsonl")) as listing:
        for line in listing:
            case = json.loads(line)
            count += 1
            for problem in check_case(directory, case):
                failures += 1
                print("%s: %s" % (case["name"], problem))
    print("checked %d cases, %d problems" % (count, failures))
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
