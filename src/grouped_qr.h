// The QR of rows that are multiples of a few pattern rows (grouped_qr.cpp).
#ifndef BROLVANE_GROUPED_QR_H
#define BROLVANE_GROUPED_QR_H

#define R_NO_REMAP
#include <Rinternals.h>

// x: the G x p pattern rows; gi: the pattern (1..G) of each of the m rows;
// ci, zi: each row's factor and the vector to rotate. Writes the m x p QR
// in LINPACK's storage to q, qraux and Q'z to e, and returns false (q and
// e then undefined) where it is not finite. ci may be the first column of
// q and zi may be e.
bool groupedQRCore(const double *x, int G, int p, const int *gi, R_xlen_t m, const double *ci,
                   const double *zi, double *q, double *qraux, double *e);

// The factorisation that groupedQRCore writes out, kept in one block of
// groupedFactorSize(G, p) doubles: all that the rows beyond the first p
// are made of.
struct GroupedFactor {
    int G, p;
    double *top; // p x p: the QR's first p rows, in LINPACK's storage
    double *tau; // p: qraux
    double *zs;  // p: the first p effects
    double *V;   // G x p: each pattern's reflector entries
    double *D;   // G: what the reflections take from z, per unit of c
};
R_xlen_t groupedFactorSize(int G, int p);
GroupedFactor groupedFactorIn(double *block, int G, int p);

// Factorises from the pattern rows x, the first p rows' patterns gi, factors
// ci and values zi, and each pattern's sums S of c^2 and Zc of c z over the
// rows beyond the first p. false where it is not finite.
bool groupedFactorise(const double *x, const int *gi, const double *ci, const double *zi,
                      const double *S, const double *Zc, GroupedFactor &f);

// Row i (beyond the first p) of pattern g and factor c: its entry in column
// j of the QR, and its effect, z being its value.
inline double groupedEntry(const GroupedFactor &f, int g, double c, int j)
{
    return f.tau[j] * c * f.V[g - 1 + (R_xlen_t) j * f.G];
}
inline double groupedEffect(const GroupedFactor &f, int g, double c, double z)
{
    return z - c * f.D[g - 1];
}

// The m x p QR into q: the first p rows, then the rest a block of rows at
// a time with every column while it is in cache; c(i): row i's factor,
// read before its block is written (it may be the first column).
template <class Factor>
void groupedWrite(const GroupedFactor &f, const int *gi, R_xlen_t m, Factor c, double *q)
{
    const R_xlen_t block = 2048;
    double cb[block];
    for (R_xlen_t i0 = f.p; i0 < m; i0 += block) {
        const R_xlen_t i1 = m - i0 < block ? m : i0 + block;
        for (R_xlen_t i = i0; i < i1; i++)
            cb[i - i0] = c(i);
        for (int j = 0; j < f.p; j++) {
            double *qj = q + (R_xlen_t) j * m;
            for (R_xlen_t i = i0; i < i1; i++)
                qj[i] = groupedEntry(f, gi[i], cb[i - i0], j);
        }
    }
    for (int j = 0; j < f.p; j++)
        for (int i = 0; i < f.p; i++)
            q[i + (R_xlen_t) j * m] = f.top[i + (R_xlen_t) j * f.p];
}

// The dimensions of a double matrix of pattern rows, checked against its length.
void groupedDims(SEXP Xg, int *G, int *p);

#endif
