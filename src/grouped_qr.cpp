// The Householder QR of a matrix whose rows are multiples of a few pattern
// rows, row i being c_i times pattern g_i: the QR that a fit on the
// patterns owes its caller for all the rows, without factorising them.
//
// A reflector maps rows that are multiples of one pattern, below its pivot
// row, to multiples of one new row with the same factors: with v_i =
// s c_i r_g, row i becomes c_i (r_g - tau s r_g[k] w). So beyond the first
// p rows (the pivots, kept one by one) each pattern carries one current row
// and the sum of its c_i^2, and every dot product over the rows is a sum
// over the patterns. The work is O(p^2 (p + G)), plus writing the m x p
// result.
#include "grouped_qr.h"
#include "huge_pages.h"
#include "named_list.h"
#include "qr_core.h"
#include <climits>
#include <cmath>

namespace {

// ||(a, b_g sqrt(S_g))|| without overflow or underflow, as dnrm2 scales.
double scaledNorm(const double *a, int na, const double *r, const double *S, int G)
{
    double big = 0;
    for (int i = 0; i < na; i++)
        big = std::fmax(big, std::fabs(a[i]));
    for (int k = 0; k < G; k++)
        if (S[k] > 0)
            big = std::fmax(big, std::fabs(r[k]) * std::sqrt(S[k]));
    if (big == 0 || !std::isfinite(big))
        return big;
    double ssq = 0;
    for (int i = 0; i < na; i++)
        ssq += (a[i] / big) * (a[i] / big);
    for (int k = 0; k < G; k++)
        if (S[k] > 0) {
            const double t = r[k] / big;
            ssq += S[k] * t * t;
        }
    return big * std::sqrt(ssq);
}

} // namespace

R_xlen_t groupedFactorSize(int G, int p)
{
    return (R_xlen_t) p * p + 2 * (R_xlen_t) p + (R_xlen_t) G * p + G;
}

GroupedFactor groupedFactorIn(double *block, int G, int p)
{
    GroupedFactor f;
    f.G = G;
    f.p = p;
    f.top = block;
    f.tau = f.top + (R_xlen_t) p * p;
    f.zs = f.tau + p;
    f.V = f.zs + p;
    f.D = f.V + (R_xlen_t) G * p;
    return f;
}

bool groupedFactorise(const double *x, const int *gi, const double *ci, const double *zi,
                      const double *S, const double *Zc, GroupedFactor &f)
{
    const int G = f.G, p = f.p;
    // the pivot rows, one by one (p x p, in f.top), and the current row of
    // each pattern with the sums of c^2 and of c z over its rows beyond them
    double *A = f.top, *Vg = f.V, *D = f.D, *zs = f.zs, *tau = f.tau;
    double *Rg = (double *) R_alloc((size_t) G * p, sizeof(double));
    double *tS = (double *) R_alloc(G, sizeof(double));
    for (int i = 0; i < p; i++) {
        for (int j = 0; j < p; j++)
            A[i + (R_xlen_t) j * p] = ci[i] * x[gi[i] - 1 + (R_xlen_t) j * G];
        zs[i] = zi[i];
    }
    for (R_xlen_t k = 0; k < (R_xlen_t) G * p; k++)
        Rg[k] = x[k];
    for (int k = 0; k < G; k++)
        D[k] = 0;
    bool finite = true;
    for (int k = 0; k < p; k++) {
        double *Ak = A + (R_xlen_t) k * p, *rk = Rg + (R_xlen_t) k * G, *vk = Vg + (R_xlen_t) k * G;
        const double alpha = Ak[k];
        const double xnorm = scaledNorm(Ak + k + 1, p - k - 1, rk, S, G);
        if (xnorm == 0) {
            // nothing below the pivot: H = I
            tau[k] = 0;
            for (int h = 0; h < G; h++)
                vk[h] = 0;
            continue;
        }
        // LINPACK's sign: a pivot of 0 or -0 counts as positive
        const double beta = alpha < 0 ? std::hypot(alpha, xnorm) : -std::hypot(alpha, xnorm);
        const double sc = 1 / (alpha - beta);
        tau[k] = (beta - alpha) / beta;
        if (!std::isfinite(tau[k]) || !std::isfinite(sc)) {
            finite = false;
            break;
        }
        for (int i = k + 1; i < p; i++)
            Ak[i] *= sc;
        for (int h = 0; h < G; h++) {
            vk[h] = rk[h] * sc;
            tS[h] = S[h] * vk[h];
        }
        Ak[k] = beta;
        for (int j = k + 1; j < p; j++) {
            double *Aj = A + (R_xlen_t) j * p, *rj = Rg + (R_xlen_t) j * G;
            double w = Aj[k];
            for (int i = k + 1; i < p; i++)
                w += Ak[i] * Aj[i];
            for (int h = 0; h < G; h++)
                w += tS[h] * rj[h];
            const double tw = tau[k] * w;
            Aj[k] -= tw;
            for (int i = k + 1; i < p; i++)
                Aj[i] -= tw * Ak[i];
            for (int h = 0; h < G; h++)
                rj[h] -= tw * vk[h];
        }
        // z: the pivot rows one by one; beyond them row i of pattern h is
        // z_i - c_i D_h, so the pattern adds vk (Zc - S D) to the product
        double s = zs[k];
        for (int i = k + 1; i < p; i++)
            s += Ak[i] * zs[i];
        for (int h = 0; h < G; h++)
            s += vk[h] * (Zc[h] - S[h] * D[h]);
        const double ts = tau[k] * s;
        zs[k] -= ts;
        for (int i = k + 1; i < p; i++)
            zs[i] -= ts * Ak[i];
        for (int h = 0; h < G; h++)
            D[h] += ts * vk[h];
    }
    for (int k = 0; finite && k < p; k++)
        finite = std::isfinite(A[k + (R_xlen_t) k * p]);
    if (!finite)
        return false;

    // H_k = I - u u' / u_1 with u = tau_k v_k and u_1 = tau_k in qraux:
    // the pivot rows as LINPACK stores them
    for (int j = 0; j < p; j++)
        for (int i = j + 1; i < p; i++)
            A[i + (R_xlen_t) j * p] *= tau[j];
    return true;
}

bool groupedQRCore(const double *x, int G, int p, const int *gi, R_xlen_t m, const double *ci,
                   const double *zi, double *q, double *qraux, double *e)
{
    double *S = (double *) R_alloc(G, 2 * sizeof(double)), *Zc = S + G;
    for (int k = 0; k < 2 * G; k++)
        S[k] = 0;
    for (R_xlen_t i = p; i < m; i++) {
        S[gi[i] - 1] += ci[i] * ci[i];
        Zc[gi[i] - 1] += ci[i] * zi[i];
    }
    GroupedFactor f = groupedFactorIn((double *) R_alloc(groupedFactorSize(G, p), sizeof(double)),
                                      G, p);
    if (!groupedFactorise(x, gi, ci, zi, S, Zc, f))
        return false;
    // the rows beyond the pivots first, the effects before the QR: c and z
    // may be the first column and the effects themselves
    for (R_xlen_t i = p; i < m; i++)
        e[i] = groupedEffect(f, gi[i], ci[i], zi[i]);
    groupedWrite(f, gi, m, [ci](R_xlen_t i) { return ci[i]; }, q);
    for (int i = 0; i < p; i++) {
        qraux[i] = f.tau[i];
        e[i] = f.zs[i];
    }
    return true;
}

// Xg: the G x p pattern rows; g: the pattern of each of the m rows (1..G);
// c: the factor of each row; z: a vector of the m rows. Returns the QR of
// the m x p matrix c_i Xg[g_i, ] in LINPACK's storage, as qr() gives it
// (list(qr, qraux), columns in place, with the column names of Xg), with
// effects = Q'z; or NULL when it is not finite.
extern "C" SEXP groupedQR(SEXP Xg, SEXP g, SEXP c, SEXP z)
{
    int G, p;
    groupedDims(Xg, &G, &p);
    if (TYPEOF(g) != INTSXP || XLENGTH(g) > INT_MAX)
        Rf_error("'g' must be an integer vector");
    const int m = (int) XLENGTH(g);
    if (p < 1 || m < p)
        Rf_error("'Xg' must have at least one column, and 'g' at least as many rows");
    if (TYPEOF(c) != REALSXP || XLENGTH(c) != m || TYPEOF(z) != REALSXP || XLENGTH(z) != m)
        Rf_error("'c' and 'z' must be double vectors as long as 'g'");
    const int *gi = INTEGER(g);
    for (int i = 0; i < m; i++)
        if (gi[i] < 1 || gi[i] > G)
            Rf_error("'g' must hold pattern numbers from 1 to nrow(Xg)");

    SEXP qr = PROTECT(Rf_allocMatrix(REALSXP, m, p));
    SEXP qraux = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP eff = PROTECT(Rf_allocVector(REALSXP, m));
    hugePages(REAL(qr), (size_t) m * p * sizeof(double));
    if (!groupedQRCore(REAL(Xg), G, p, gi, m, REAL(c), REAL(z), REAL(qr),
                       REAL(qraux), REAL(eff))) {
        UNPROTECT(3);
        return R_NilValue;
    }
    columnNames(Xg, qr);
    const char *names[] = {"qr", "qraux", "effects"};
    const SEXP values[] = {qr, qraux, eff};
    SEXP out = namedList(3, names, values);
    UNPROTECT(3);
    return out;
}

void groupedDims(SEXP Xg, int *G, int *p)
{
    SEXP dims = Rf_getAttrib(Xg, R_DimSymbol);
    if (TYPEOF(Xg) != REALSXP || TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2)
        Rf_error("'Xg' must be a double matrix");
    *G = INTEGER(dims)[0];
    *p = INTEGER(dims)[1];
    // dimensions forged onto a shorter vector (readRDS) must not be read past
    if (*G < 0 || *p < 0 || XLENGTH(Xg) != (R_xlen_t) *G * *p)
        Rf_error("'Xg' has %.0f elements where its dimensions promise %.0f", (double) XLENGTH(Xg),
                 (double) *G * (double) *p);
}
