// Duplicated rows, row groups and the first repeat, by hashing: one pass over
// the rows in scan order, each row hashed from its columns read in place,
// an open-addressing table of row indices, and full rows compared only when
// their hashes match. Equality is the row set's: values compared exactly,
// -0 equal to +0, NA equal to NA, every NaN equal to every other NaN, and
// NA, NaN and numbers distinct.
#include "brolvane.h"
#include "huge_pages.h"
#include <R_ext/Arith.h>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

enum { FLAGS = 0, GROUPS = 1, FIRST = 2 };

// v != v is the NaN test, inline; R's ISNAN is a call in C++.
inline bool nan(double v) { return v != v; }

// What a value contributes to the hash: the same for values that are equal.
inline uint64_t key(double v)
{
    if (nan(v))
        return R_IsNA(v) ? 0x7ff00000000007a2ULL : 0x7ff8000000000000ULL;
    v += 0.0;  // -0 becomes +0; every other number stays as it is
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}
inline uint64_t key(int v) { return (uint32_t) v; }

inline bool same(double a, double b)
{
    return a == b || (nan(a) && nan(b) && R_IsNA(a) == R_IsNA(b));
}
inline bool same(int a, int b) { return a == b; }

inline uint64_t step(uint64_t h, uint64_t k)
{
    h ^= k;
    h *= 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 32);
}

inline uint64_t finish(uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

// A slot holds the hash of a row (all 64 bits for one column, where they
// decide equality; the high 32 otherwise, which keeps the table small).
template <typename H>
struct tSlot {
    H hash;
    int32_t row;  // row index + 1 (or, where hashes decide, the row's group); 0: empty
};

template <typename T>
inline bool sameRow(const T *const *col, int p, R_xlen_t a, R_xlen_t b)
{
    for (int j = 0; j < p; j++)
        if (!same(col[j][a], col[j][b]))
            return false;
    return true;
}

// The table of distinct rows so far: sized for them, not for all rows, so
// that it stays small (and in cache) when rows repeat. A slot comes from the
// stored hash, so growing needs no row to be hashed again.
template <typename H>
struct tTable {
    tSlot<H> *slot;
    int bits;
    uint64_t mask;
    R_xlen_t used;

    explicit tTable(int b) : bits(b), mask(((uint64_t) 1 << b) - 1), used(0)
    {
        const size_t bytes = ((size_t) mask + 1) * sizeof(tSlot<H>);
        slot = (tSlot<H> *) R_alloc(bytes, 1);
        // probes land anywhere in a large table: TLB misses on top of
        // cache misses, unless its pages are huge
        hugePages(slot, bytes);
        std::memset(slot, 0, bytes);
    }
    uint64_t home(H hash) const { return (uint64_t) hash >> (8 * sizeof(H) - bits); }
    // A table of 2^b slots with the same rows.
    void grow(int b)
    {
        tTable bigger(b);
        for (uint64_t s = 0; s <= mask; s++) {
            if (slot[s].row == 0)
                continue;
            uint64_t t = bigger.home(slot[s].hash);
            while (bigger.slot[t].row != 0)
                t = (t + 1) & bigger.mask;
            bigger.slot[t] = slot[s];
        }
        bigger.used = used;
        *this = bigger;
    }
};

// Rows are hashed a block at a time, column by column within the block, so
// that each column is read sequentially. The probes are pipelined over the
// block: the home slot of the row `far` ahead is prefetched, and for the row
// `near` ahead, whose slot has arrived, the earlier row it will most likely
// be compared with. Each step of the hash is a bijection of the next key, so
// with one column equal hashes are equal rows and the earlier row is not
// read at all. Returns the 1-based index of the first repeat for FIRST
// (0 if none), and the number of groups otherwise. Everything it allocates
// comes from R_alloc and no frame here owns anything, so an R error or an
// interrupt may end it at any point. col[j] is column j, read in place.
template <typename H, typename T>
R_xlen_t scanRows(const T *const *col, int n, int p, bool fromLast, int mode, int *out)
{
    if (n == 0)
        return 0;
    // Small, for a block's rows; when the first block is mostly distinct
    // rows, at once as large as all rows need (up to 2^21 slots), so that
    // the table does not grow step by step through sizes beyond the cache.
    int full = 4;
    while (full < 21 && ((R_xlen_t) 1 << full) < 2 * (R_xlen_t) n)
        full++;
    tTable<H> table(full < 12 ? full : 12);
    const int block = 2048, far = 16, near = 8;
    const int shift = 64 - 8 * sizeof(H);
    // Equal hashes are equal rows: the earlier row is never read, and a
    // slot can keep the row's group instead of its index.
    const bool exact = sizeof(H) == 8 && p == 1;
    // rows of a matrix beyond the cache are worth fetching ahead
    const bool bigMatrix = (double) n * p * sizeof(T) > 8e6;
    uint64_t h[block];
    H tag[block];
    int groups = 0;
    const int nblocks = (n + block - 1) / block;
    for (int b = 0; b < nblocks; b++) {
        const int lo = fromLast ? (nblocks - 1 - b) * block : b * block;
        const int hi = lo + block < n ? lo + block : n, len = hi - lo;
        for (int k = 0; k < len; k++)
            h[k] = 0x243f6a8885a308d3ULL;
        for (int j = 0; j < p; j++) {
            const T *c = col[j] + lo;
            for (int k = 0; k < len; k++)
                h[k] = step(h[k], key(c[k]));
        }
        // in scan order from here on
        for (int k = 0; k < len; k++)
            tag[k] = (H) (finish(h[fromLast ? len - 1 - k : k]) >> shift);
        for (int k = 0; k < len; k++) {
            // a table of up to 2^14 slots stays in cache anyway
            if (k + far < len && table.bits > 14)
                __builtin_prefetch(table.slot + table.home(tag[k + far]));
            if (k + near < len && p > 1 && bigMatrix) {
                const tSlot<H> &ahead = table.slot[table.home(tag[k + near])];
                if (ahead.row != 0 && ahead.hash == tag[k + near]) {
                    for (int j = 0; j < p && j < 4; j++)
                        __builtin_prefetch(col[j] + ahead.row - 1);
                    if (mode == GROUPS)
                        __builtin_prefetch(out + ahead.row - 1);
                }
            }
            const int i = fromLast ? hi - 1 - k : lo + k;
            const H t = tag[k];
            uint64_t s = table.home(t);
            for (;;) {
                tSlot<H> &slot = table.slot[s];
                if (slot.row == 0) {
                    slot.hash = t;
                    slot.row = i + 1;
                    if (mode == FLAGS) {
                        out[i] = 0;
                    } else if (mode == GROUPS) {
                        out[i] = ++groups;
                        if (exact)
                            slot.row = groups;
                    }
                    if (2 * ++table.used > (R_xlen_t) table.mask)
                        table.grow(table.bits + 1);
                    break;
                }
                if (slot.hash == t && (exact || sameRow(col, p, slot.row - 1, i))) {
                    if (mode == FLAGS)
                        out[i] = 1;
                    else if (mode == GROUPS)
                        out[i] = exact ? slot.row : out[slot.row - 1];
                    else
                        return (R_xlen_t) i + 1;
                    break;
                }
                s = (s + 1) & table.mask;
            }
        }
        if (b == 0 && 4 * table.used > 3 * (R_xlen_t) len && full > table.bits)
            table.grow(full);
        if ((b & 15) == 15)
            R_CheckUserInterrupt();
    }
    return mode == FIRST ? 0 : groups;
}

template <typename T>
const T *const *columns(const T *x, int n, int p, const T *extra)
{
    const T **col = (const T **) R_alloc((size_t) p + 1, sizeof(T *));
    for (int j = 0; j < p; j++)
        col[j] = x + (R_xlen_t) j * n;
    col[p] = extra;
    return col;
}

template <typename T>
R_xlen_t scanColumns(const T *x, int n, int p, const T *extra, bool last, int m, int *o)
{
    const int q = p + (extra != NULL);
    const T *const *col = columns(x, n, p, extra);
    return q == 1 ? scanRows<uint64_t>(col, n, q, last, m, o)
                  : scanRows<uint32_t>(col, n, q, last, m, o);
}

} // namespace

// x: a double, integer or logical matrix; fromLast: TRUE or FALSE; mode: 0
// for the duplicate flags (named by the row names), 1 for the group of each
// row with attribute "n", 2 for the index of the first repeat, or 0; extra:
// NULL, or for a double x one more column, a double vector of nrow(x).
extern "C" SEXP rowScan(SEXP x, SEXP fromLast, SEXP mode, SEXP extra)
{
    const int type = TYPEOF(x);
    SEXP dims = Rf_getAttrib(x, R_DimSymbol);
    if ((type != REALSXP && type != INTSXP && type != LGLSXP) || TYPEOF(dims) != INTSXP ||
        XLENGTH(dims) != 2)
        Rf_error("'x' must be a numeric, integer or logical matrix");
    const int n = INTEGER(dims)[0], p = INTEGER(dims)[1];
    if (n < 0 || p < 0 || (double) n * p != (double) XLENGTH(x))
        Rf_error("'x' has a 'dim' attribute (%d, %d) that does not match its length", n, p);
    if (TYPEOF(fromLast) != LGLSXP || XLENGTH(fromLast) != 1 || LOGICAL(fromLast)[0] == NA_LOGICAL)
        Rf_error("'fromLast' must be TRUE or FALSE");
    if (TYPEOF(mode) != INTSXP || XLENGTH(mode) != 1 || INTEGER(mode)[0] < FLAGS ||
        INTEGER(mode)[0] > FIRST)
        Rf_error("'mode' must be 0, 1 or 2");
    if (!Rf_isNull(extra) && (type != REALSXP || TYPEOF(extra) != REALSXP || XLENGTH(extra) != n))
        Rf_error("'extra' must be NULL or, for a double 'x', a double vector of length nrow(x)");
    const int m = INTEGER(mode)[0];
    const bool last = LOGICAL(fromLast)[0];

    SEXP out = PROTECT(m == FIRST ? Rf_allocVector(INTSXP, 1)
                                  : Rf_allocVector(m == FLAGS ? LGLSXP : INTSXP, n));
    int *o = m == FIRST ? NULL : INTEGER(out);
    const R_xlen_t r = type == REALSXP
        ? scanColumns(REAL(x), n, p, Rf_isNull(extra) ? NULL : REAL(extra), last, m, o)
        : scanColumns(INTEGER(x), n, p, (const int *) NULL, last, m, o);
    if (m == FIRST) {
        INTEGER(out)[0] = (int) r;
    } else if (m == GROUPS) {
        Rf_setAttrib(out, Rf_install("n"), Rf_ScalarInteger((int) r));
    } else {
        SEXP dn = Rf_getAttrib(x, R_DimNamesSymbol);
        if (!Rf_isNull(dn) && !Rf_isNull(VECTOR_ELT(dn, 0)))
            Rf_setAttrib(out, R_NamesSymbol, VECTOR_ELT(dn, 0));
    }
    UNPROTECT(1);
    return out;
}
