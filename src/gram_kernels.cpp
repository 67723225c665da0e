/*
 * Forms products of a column-major block with itself and with a vector, and solves against a
 * triangular factor, taking columns in pairs. gramAdd and crossVecAdd both go through dot2x2 and
 * add to their outputs, so a caller can feed successive blocks of rows but must start from zeroed
 * sums. solveRowsLeverage works in place in strips of eight rows, hands the remainder to solveRow,
 * and overwrites h. Without GNU vector extensions the scalar loops do all the rows.
 */
#include "gram_kernels.h"
#include <cstddef>

#if defined(__GNUC__)
typedef double tD2 __attribute__((vector_size(16)));
static inline tD2 load2(const double *p)
{
    tD2 v;
    // Copying through memcpy lets p have any alignment; dereferencing a tD2 pointer would need 16
    // bytes.
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
static inline void store2(double *p, tD2 v)
{
    __builtin_memcpy(p, &v, sizeof v);
}
static inline double sum2(tD2 v)
{
    return v[0] + v[1];
}
#endif

int blockLead(int rows)
{
    // a stride of an odd number of cache lines walks through every set
    int ld = (rows + 7) / 8 * 8;
    // Counted in lines of 8 doubles: 9 rows round up to 16, two lines, so the result is 24; 8 rows
    // stay at 8. Zero rows give 8, never a zero stride.
    if (ld / 8 % 2 == 0)
        ld += 8;
    return ld;
}

// s[0..3] = a0'c0, a1'c0, a0'c1, a1'c1
static void dot2x2(int rows, const double *a0, const double *a1, const double *c0,
                   const double *c1, double *s)
{
    int i = 0;
    double t00 = 0, t10 = 0, t01 = 0, t11 = 0;
#if defined(__GNUC__)
    // Two accumulators per product, u for rows i and i+1 and w for i+2 and i+3, keep the additions
    // in independent chains. The sums are thus grouped differently from a plain loop and may round
    // differently.
    tD2 u00 = {0, 0}, u10 = u00, u01 = u00, u11 = u00, w00 = u00, w10 = u00, w01 = u00,
        w11 = u00;
    for (; i + 4 <= rows; i += 4) {
        const tD2 x0 = load2(a0 + i), x1 = load2(a1 + i), y0 = load2(c0 + i), y1 = load2(c1 + i);
        const tD2 z0 = load2(a0 + i + 2), z1 = load2(a1 + i + 2), q0 = load2(c0 + i + 2),
                  q1 = load2(c1 + i + 2);
        u00 += x0 * y0;
        u10 += x1 * y0;
        u01 += x0 * y1;
        u11 += x1 * y1;
        w00 += z0 * q0;
        w10 += z1 * q0;
        w01 += z0 * q1;
        w11 += z1 * q1;
    }
    t00 = sum2(u00 + w00);
    t10 = sum2(u10 + w10);
    t01 = sum2(u01 + w01);
    t11 = sum2(u11 + w11);
#endif
    // Takes up where the vector loop stopped: with 10 rows it adds rows 8 and 9, and without
    // vectors it starts at 0.
    for (; i < rows; i++) {
        t00 += a0[i] * c0[i];
        t10 += a1[i] * c0[i];
        t01 += a0[i] * c1[i];
        t11 += a1[i] * c1[i];
    }
    s[0] = t00;
    s[1] = t10;
    s[2] = t01;
    s[3] = t11;
}

void gramAdd(int rows, int p, const double *A, int lda, double *G)
{
    // pairs of columns against pairs: four sums from four columns read
    for (int j = 0; j < p; j += 2) {
        const bool two = j + 1 < p;
        // With p odd the last column has no partner, so it stands in for its own and nothing past
        // A is read; the duplicate sums are dropped below. The cast keeps the offset from
        // overflowing int.
        const double *c0 = A + (std::ptrdiff_t) j * lda, *c1 = two ? c0 + lda : c0;
        for (int i = 0; i <= j; i += 2) {
            const double *a0 = A + (std::ptrdiff_t) i * lda, *a1 = i + 1 < p ? a0 + lda : a0;
            double s[4];
            dot2x2(rows, a0, a1, c0, c1, s);
            double *g0 = G + (std::ptrdiff_t) j * p, *g1 = g0 + p;
            g0[i] += s[0];
            // On the diagonal block i equals j, and s[1] would land below the diagonal, so it is
            // skipped. For p = 3, j = 0 fills (0,0), (0,1) and (1,1), then j = 2 fills (0,2),
            // (1,2) and (2,2).
            if (i + 1 <= j)
                g0[i + 1] += s[1];
            if (two) {
                g1[i] += s[2];
                g1[i + 1] += s[3];
            }
        }
    }
}

void crossVecAdd(int rows, int p, const double *A, int lda, const double *v, double *b)
{
    for (int j = 0; j < p; j += 2) {
        const bool two = j + 1 < p;
        const double *a0 = A + (std::ptrdiff_t) j * lda, *a1 = two ? a0 + lda : a0;
        double s[4];
        // v serves as both right-hand columns, so s[2] and s[3] merely repeat s[0] and s[1].
        dot2x2(rows, a0, a1, v, v, s);
        b[j] += s[0];
        if (two)
            b[j + 1] += s[1];
    }
}

// one row at a time: the rows a strip leaves over
static void solveRow(int p, const double *R, double *a, int lda, double *h)
{
    // Forward substitution along the row: entry j needs the finished entries before it, which have
    // already replaced the input. With R's columns (2,0) and (1,4), the row (4,10) becomes 4/2 =
    // 2, then (10 - 1*2)/4 = 2, and h is 8.
    double hh = 0;
    for (int j = 0; j < p; j++) {
        const double *r = R + (std::ptrdiff_t) j * p;
        double s = a[(std::ptrdiff_t) j * lda];
        for (int k = 0; k < j; k++)
            s -= r[k] * a[(std::ptrdiff_t) k * lda];
        s /= r[j];
        a[(std::ptrdiff_t) j * lda] = s;
        hh += s * s;
    }
    *h = hh;
}

void solveRowsLeverage(int rows, int p, const double *R, double *A, int lda, double *h)
{
    int i = 0;
#if defined(__GNUC__)
    // a strip of 8 rows stays in the first-level cache across its p columns;
    // two columns at a time share the loads of the columns before them
    for (; i + 8 <= rows; i += 8) {
        double *a = A + i;
        // Each lane belongs to one row: h0 holds rows i and i+1, h3 rows i+6 and i+7.
        tD2 h0 = {0, 0}, h1 = h0, h2 = h0, h3 = h0;
        for (int j = 0; j < p; j += 2) {
            const double *r0 = R + (std::ptrdiff_t) j * p;
            double *q0 = a + (std::ptrdiff_t) j * lda;
            tD2 s0 = load2(q0), s1 = load2(q0 + 2), s2 = load2(q0 + 4), s3 = load2(q0 + 6);
            if (j + 1 < p) {
                const double *r1 = r0 + p;
                double *q1 = q0 + lda;
                tD2 t0 = load2(q1), t1 = load2(q1 + 2), t2 = load2(q1 + 4), t3 = load2(q1 + 6);
                for (int k = 0; k < j; k++) {
                    const double *qk = a + (std::ptrdiff_t) k * lda;
                    const tD2 x0 = load2(qk), x1 = load2(qk + 2), x2 = load2(qk + 4),
                              x3 = load2(qk + 6);
                    // Adding a scalar to a zero vector copies it into both lanes.
                    const tD2 e = tD2{0, 0} + r0[k], f = tD2{0, 0} + r1[k];
                    s0 -= e * x0;
                    s1 -= e * x1;
                    s2 -= e * x2;
                    s3 -= e * x3;
                    t0 -= f * x0;
                    t1 -= f * x1;
                    t2 -= f * x2;
                    t3 -= f * x3;
                }
                const tD2 dj = tD2{0, 0} + r0[j];
                s0 /= dj;
                s1 /= dj;
                s2 /= dj;
                s3 /= dj;
                // Column j+1 also depends on column j, which the k loop left out because s was not
                // final until its division. Hence t is finished only after s.
                const tD2 f = tD2{0, 0} + r1[j], dk = tD2{0, 0} + r1[j + 1];
                t0 = (t0 - f * s0) / dk;
                t1 = (t1 - f * s1) / dk;
                t2 = (t2 - f * s2) / dk;
                t3 = (t3 - f * s3) / dk;
                store2(q1, t0);
                store2(q1 + 2, t1);
                store2(q1 + 4, t2);
                store2(q1 + 6, t3);
                h0 += s0 * s0;
                h1 += s1 * s1;
                h2 += s2 * s2;
                h3 += s3 * s3;
                h0 += t0 * t0;
                h1 += t1 * t1;
                h2 += t2 * t2;
                h3 += t3 * t3;
            } else {
                for (int k = 0; k < j; k++) {
                    const double *qk = a + (std::ptrdiff_t) k * lda;
                    const tD2 e = tD2{0, 0} + r0[k];
                    s0 -= e * load2(qk);
                    s1 -= e * load2(qk + 2);
                    s2 -= e * load2(qk + 4);
                    s3 -= e * load2(qk + 6);
                }
                const tD2 dj = tD2{0, 0} + r0[j];
                s0 /= dj;
                s1 /= dj;
                s2 /= dj;
                s3 /= dj;
                h0 += s0 * s0;
                h1 += s1 * s1;
                h2 += s2 * s2;
                h3 += s3 * s3;
            }
            store2(q0, s0);
            store2(q0 + 2, s1);
            store2(q0 + 4, s2);
            store2(q0 + 6, s3);
        }
        store2(h + i, h0);
        store2(h + i + 2, h1);
        store2(h + i + 4, h2);
        store2(h + i + 6, h3);
    }
#endif
    // At most seven rows remain after the strips.
    for (; i < rows; i++)
        solveRow(p, R, A + i, lda, h + i);
}
