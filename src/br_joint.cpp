// The joint iteration for the ends of profile and score intervals (R's
// brJointEnd() and brOnPeak() in R/br_inference.R), for the standard
// families without a dispersion: each point is the fitter's own native
// step, and the few small solves around it, which cost far less than the R
// code that would take them, are taken here.
#include "qr_core.h"
#include "br_step.h"
#include "br_family_step.h"
#include "glm_family.h"
#include "named_list.h"
#include "gram_kernels.h"
#include <cmath>
#include <cstring>

namespace {

// What every point of one coefficient's iteration shares, and where its
// evaluation leaves eta, d = F^-1 (U + A), the factor R of F and l*.
struct tJoint {
    tFamilyFit f;
    double pen = 0;
    double *eta = NULL, *d = NULL, *R = NULL;
    double lstar = 0;
    // the canonical links' deviance is read off the step's weights, with
    // the data's own part of it (`dev0`) computed once, when first needed
    bool canonical = false, haveDev0 = false;
    double dev0 = 0;
};

// The joint data of brJointData(), checked: x, y, w, off, codes, type, a,
// tol, scratch and pen.
void jointData(SEXP jd, tJoint *J)
{
    if (TYPEOF(jd) != VECSXP)
        Rf_error("'jd' must be the list of brJointData()");
    tFamilyFit &f = J->f;
    f.X = listElement(jd, "x");
    brStepDims(f.X, &f.n, &f.p);
    f.y = vecArg(listElement(jd, "y"), f.n, "y");
    f.w = vecArg(listElement(jd, "w"), f.n, "w");
    f.offset = vecArg(listElement(jd, "off"), f.n, "off");
    familyCodes(listElement(jd, "codes"), &f.fam, &f.link);
    if (f.fam != famBinomial && f.fam != famPoisson)
        Rf_error("'codes' must be of a family without a dispersion");
    f.type = typeArg(listElement(jd, "type"));
    f.a = numArg(listElement(jd, "a"), "a");
    f.tol = numArg(listElement(jd, "tol"), "tol");
    if (!(f.tol >= 0 && f.tol < 1))
        Rf_error("'tol' must be one number in [0, 1)");
    f.useQR = false;
    J->pen = numArg(listElement(jd, "pen"), "pen");
    J->canonical = (f.fam == famBinomial && f.link == lnLogit) ||
                   (f.fam == famPoisson && f.link == lnLog);
    f.scratch = scratchArg(listElement(jd, "scratch"), f.n);
    if (!f.scratch)
        f.scratch = (unsigned char *) R_alloc((size_t) f.n, rowBytes);
    const int p = f.p;
    J->eta = (double *) R_alloc((size_t) f.n, sizeof(double));
    J->d = (double *) R_alloc((size_t) p, sizeof(double));
    J->R = (double *) R_alloc((size_t) p * p, sizeof(double));
}

int indexArg(SEXP j, int p)
{
    if (TYPEOF(j) != INTSXP || XLENGTH(j) != 1 || INTEGER(j)[0] < 1 || INTEGER(j)[0] > p)
        Rf_error("'j' must be the number of a coefficient");
    return INTEGER(j)[0] - 1;
}

// The part of row i's deviance contribution that is the data's own, 2 m
// (y log y + (1 - y) log(1 - y)) for the binomial, 2 m (y log y - y) for
// the Poisson family
double rowDev0(const tFamilyFit &f, int i)
{
    const double y = f.y[i], m = f.w[i];
    if (f.fam == famBinomial)
        return 2 * m * ((y > 0 ? y * std::log(y) : 0) + (y < 1 ? (1 - y) * std::log1p(-y) : 0));
    return y > 0 ? 2 * m * (y * std::log(y) - y) : 0;
}

// The deviance (over the rows of positive weight) at J.eta after the step
// there, from the working weights it leaves, m V(mu) for the canonical
// links: the step has computed the means, which the deviance would
// otherwise compute again (an exp() and a log() a row). For the logit,
// with v = mu (1 - mu), log mu = (log v + eta) / 2 and log(1 - mu) = (log
// v - eta) / 2, so that a row adds 2 m c - m log v - m (2 y - 1) eta (c
// the data's part), where eta <= 0; log v of the rows of unit weight as
// the log of their product, kept in range by its exponent. For the log
// link a row adds 2 m c + 2 m (mu - y eta). Rows where the link clamps the
// mean take the deviance at it as it is.
double stepDeviance(tJoint &J)
{
    const tFamilyFit &f = J.f;
    const int n = f.n;
    const double *ww = familyWeights(f), *eta = J.eta, *y = f.y, *m = f.w;
    if (!J.haveDev0) {
        double c = 0;
        for (int i = 0; i < n; i++)
            if (m[i] > 0 && (f.fam == famPoisson ? y[i] > 0 : y[i] > 0 && y[i] < 1))
                c += rowDev0(f, i);
        J.dev0 = c;
        J.haveDev0 = true;
    }
    double q = J.dev0, sl = 0, prod = 1;
    int ex = 0, k = 0;
    if (f.fam == famBinomial) {
        for (int i = 0; i < n; i++) {
            if (!(m[i] > 0))
                continue;
            const double e = eta[i], v = ww[i] / m[i];
            // beyond eta = 0 the step's 1 - mu, by subtraction, is off by
            // up to e^eta units in the last place, and v with it, as the
            // deviance's own log(1 - mu) is, but not alike: those rows
            // take the deviance as it is
            if (e < -30 || e > 0 || !(v > 0) || !std::isfinite(v)) {
                q += devResid(f.fam, y[i], linkValues(f.link, e, false).mu, m[i]) - rowDev0(f, i);
                continue;
            }
            q -= m[i] * (2 * y[i] - 1) * e;
            if (m[i] == 1) {
                // v >= 1e-13 here: sixteen of them stay in range
                prod *= v;
                if (++k == 16) {
                    int e2;
                    prod = std::frexp(prod, &e2);
                    ex += e2;
                    k = 0;
                }
            } else {
                sl += m[i] * std::log(v);
            }
        }
        q -= sl + std::log(prod) + ex * M_LN2;
    } else {
        for (int i = 0; i < n; i++) {
            if (!(m[i] > 0))
                continue;
            const double e = eta[i], mu = ww[i] / m[i];
            if (e < -36 || !(mu > 0) || !std::isfinite(mu)) {
                q += devResid(f.fam, y[i], linkValues(f.link, e, false).mu, m[i]) - rowDev0(f, i);
                continue;
            }
            q += 2 * m[i] * (mu - y[i] * e);
        }
    }
    return q;
}

// The point beta, as brJointEval() takes it: false where beta is outside
// the family's range or the step finds F singular. l* = -deviance / 2 +
// pen log|F| with `lstar`.
bool evaluate(tJoint &J, const double *beta, bool lstar)
{
    const tFamilyFit &f = J.f;
    const bool fromStep = lstar && J.canonical;
    double q = 0, resid;
    if (!familyEta(f, beta, J.eta, lstar && !fromStep ? &q : NULL))
        return false;
    // the step's blocks last for this point only
    const void *vmax = vmaxget();
    SEXP st = PROTECT(familyStep(f, J.eta, 1, false, false, &resid));
    bool ok = !Rf_isNull(st);
    const int p = f.p;
    if (ok) {
        const double *b = REAL(VECTOR_ELT(st, 0)), *R = REAL(VECTOR_ELT(st, 2));
        double logdet = 0;
        for (int k = 0; k < p; k++) {
            ok = ok && std::isfinite(b[k]);
            J.d[k] = b[k];
            logdet += std::log(std::fabs(R[k + (R_xlen_t) k * p]));
        }
        std::memcpy(J.R, R, (size_t) p * p * sizeof(double));
        if (ok && fromStep)
            q = stepDeviance(J);
        J.lstar = -q / 2 + J.pen * 2 * logdet;
    }
    UNPROTECT(1);
    vmaxset(vmax);
    return ok;
}

// The working weights' derivatives in eta at J.eta, as brWeightSlope()
// takes them: w' = m mu' (2 mu'' / V - mu'^2 V' / V^2), 0 where not finite.
void weightSlope(const tJoint &J, double *dw)
{
    const tFamilyFit &f = J.f;
    for (int i = 0; i < f.n; i++) {
        const tLinkValues lv = linkValues(f.link, J.eta[i]);
        double V, dV;
        variance(f.fam, lv.mu, &V, &dV);
        const double v = f.w[i] * lv.mu1 * (2 * lv.mu2 / V - lv.mu1 * lv.mu1 * dV / (V * V));
        dw[i] = std::isfinite(v) ? v : 0;
    }
}

double dot(int p, const double *a, const double *b)
{
    double s = 0;
    for (int k = 0; k < p; k++)
        s += a[k] * b[k];
    return s;
}

// out = R v, R upper triangular p x p
void timesR(int p, const double *R, const double *v, double *out)
{
    std::memcpy(out, v, (size_t) p * sizeof(double));
    F77_CALL(dtrmv)(U, N, N, &p, R, &p, out, &iOne FCONE FCONE FCONE);
}

// F v = R'R v
void timesF(int p, const double *R, const double *v, double *out)
{
    timesR(p, R, v, out);
    F77_CALL(dtrmv)(U, T, N, &p, R, &p, out, &iOne FCONE FCONE FCONE);
}

// Column j of C = F^-1: R^-1 R^-T e_j
void columnC(int p, const double *R, int j, double *c)
{
    for (int k = 0; k < p; k++)
        c[k] = k == j;
    F77_CALL(dtrsv)(U, T, N, &p, R, &p, c, &iOne FCONE FCONE FCONE);
    F77_CALL(dtrsv)(U, N, N, &p, R, &p, c, &iOne FCONE FCONE FCONE);
}

// Whether l* is concave at J's point, shown from bounds: with F = X'WX,
// -d2 l = X' diag(w_obs) X (w_obs = w - m (y - mu) (mu''/V - mu'^2 V'/V^2),
// w itself for the canonical links) and d2 log|F| = X' diag(w'' c) X minus
// a positive semi-definite matrix (c_i = x_i' F^-1 x_i), so that
// -d2 l* >= X' diag(w_obs - pen w'' c) X, at least a hundredth of F where
// each row's weight is at least a hundredth of its w. w''/w is 1 - 6 mu (1
// - mu) <= 1 for the logit, 1 for the log link of the Poisson family;
// with a penalty and other links, no proof (false). Concave in all the
// coefficients is concave in those other than j.
bool concave(const tJoint &J)
{
    const tFamilyFit &f = J.f;
    const int n = f.n, p = f.p;
    const bool canonical = (f.fam == famBinomial && f.link == lnLogit) ||
                           (f.fam == famPoisson && f.link == lnLog);
    const double margin = 0.01;
    if (J.pen == 0) {
        if (canonical)
            return true;
        for (int i = 0; i < n; i++) {
            if (!(f.w[i] > 0))
                continue;
            const tLinkValues lv = linkValues(f.link, J.eta[i]);
            double V, dV;
            variance(f.fam, lv.mu, &V, &dV);
            const double w = f.w[i] * lv.mu1 * lv.mu1 / V;
            const double obs = w - f.w[i] * (f.y[i] - lv.mu) * (lv.mu2 / V - lv.mu1 * lv.mu1 * dV / (V * V));
            if (!(obs >= margin * w))
                return false;
        }
        return true;
    }
    if (!canonical || J.pen < 0)
        return false;
    const double *X = REAL(f.X);
    // c_i <= |x_i|^2 |R^-1|_F^2: the rows where that bound does (a hair
    // below the threshold, against rounding) need no c_i of their own
    double *Ri = (double *) R_alloc((size_t) p * p, sizeof(double));
    std::memcpy(Ri, J.R, (size_t) p * p * sizeof(double));
    int inf;
    F77_CALL(dtrtri)(U, N, &p, Ri, &p, &inf FCONE FCONE);
    double tr = 0;
    for (int k = 0; k < p; k++)
        for (int i = 0; i <= k; i++)
            tr += Ri[i + (R_xlen_t) k * p] * Ri[i + (R_xlen_t) k * p];
    if (inf != 0 || !std::isfinite(tr))
        tr = R_PosInf;
    double *xx = (double *) R_alloc((size_t) n, sizeof(double));
    for (int i = 0; i < n; i++)
        xx[i] = 0;
    for (int k = 0; k < p; k++)
        for (int i = 0; i < n; i++)
            xx[i] += X[i + (R_xlen_t) k * n] * X[i + (R_xlen_t) k * n];
    const double top = (1 - margin) * (1 - 1e-8);
    // the others' c_i as the squared rows of X R^-1, a block of them at a
    // time by the step's own kernel; w''/w only where its bound 1 does not do
    const int B = 256, ld = blockLead(B);
    double *A = NULL;
    double c[256];
    int rows[256];
    for (int i = 0; i < n;) {
        int nb = 0;
        for (; i < n && nb < B; i++)
            if (f.w[i] > 0 && !(J.pen * xx[i] * tr <= top))
                rows[nb++] = i;
        if (!nb)
            break;
        if (!A)
            A = (double *) R_alloc((size_t) ld * p, sizeof(double));
        for (int k = 0; k < p; k++)
            for (int r = 0; r < nb; r++)
                A[r + (R_xlen_t) k * ld] = X[rows[r] + (R_xlen_t) k * n];
        solveRowsLeverage(nb, p, J.R, A, ld, c);
        for (int r = 0; r < nb; r++) {
            if (J.pen * c[r] <= 1 - margin)
                continue;
            double ratio = 1;
            if (f.fam == famBinomial) {
                const double mu = linkValues(lnLogit, J.eta[rows[r]], false).mu;
                ratio = 1 - 6 * mu * (1 - mu);
            }
            if (!(1 - J.pen * ratio * c[r] >= margin))
                return false;
        }
    }
    return true;
}

// Whether the point `at` of the iteration (evaluated last, J holding it)
// is a peak over the coefficients other than j: with `proof`, where
// concave() shows it; with `bend`, where the curvature along the weakest
// direction of F among them, columns scaled, from a difference of the
// gradient F d, is negative (brOnPeak()).
bool onPeak(tJoint &J, int j, const double *at, bool proof = true, bool bend = true)
{
    const int p = J.f.p, m = p - 1;
    if (!m)
        return true;
    if (proof && concave(J))
        return true;
    if (!bend)
        return false;
    double *F = (double *) R_alloc((size_t) p * p, sizeof(double));
    double *col = (double *) R_alloc((size_t) p, sizeof(double));
    for (int k = 0; k < p; k++) {
        for (int i = 0; i < p; i++)
            col[i] = i == k;
        timesF(p, J.R, col, F + (R_xlen_t) k * p);
    }
    double *sc = (double *) R_alloc((size_t) m, sizeof(double));
    double *A = (double *) R_alloc((size_t) m * m, sizeof(double));
    for (int a = 0, k = 0; k < p; k++)
        if (k != j)
            sc[a++] = 1 / std::sqrt(F[k + (R_xlen_t) k * p]);
    for (int b = 0, l = 0; l < p; l++) {
        if (l == j)
            continue;
        for (int a = 0, k = 0; k < p; k++)
            if (k != j) {
                A[a + (R_xlen_t) b * m] = F[k + (R_xlen_t) l * p] * sc[a] * sc[b];
                a++;
            }
        b++;
    }
    // as eigen() takes it: all the values and vectors, ascending here
    int found, info, lwork = -1, liwork = -1, iwq;
    double wq, vl = 0, vu = 0, abstol = 0;
    int il = 1, iu = m;
    double *ev = (double *) R_alloc((size_t) m, sizeof(double));
    double *Z = (double *) R_alloc((size_t) m * m, sizeof(double));
    int *isupp = (int *) R_alloc((size_t) 2 * m, sizeof(int));
    F77_CALL(dsyevr)("V", "A", "L", &m, A, &m, &vl, &vu, &il, &iu, &abstol, &found, ev, Z, &m,
                     isupp, &wq, &lwork, &iwq, &liwork, &info FCONE FCONE FCONE);
    lwork = (int) wq;
    liwork = iwq;
    double *work = (double *) R_alloc((size_t) lwork, sizeof(double));
    int *iwork = (int *) R_alloc((size_t) liwork, sizeof(int));
    F77_CALL(dsyevr)("V", "A", "L", &m, A, &m, &vl, &vu, &il, &iu, &abstol, &found, ev, Z, &m,
                     isupp, work, &lwork, iwork, &liwork, &info FCONE FCONE FCONE);
    if (info != 0)
        return false;
    double *v = (double *) R_alloc((size_t) p, sizeof(double));
    for (int a = 0, k = 0; k < p; k++)
        v[k] = k == j ? 0 : sc[a] * Z[a++];
    double *g0 = (double *) R_alloc((size_t) p, sizeof(double));
    double *g1 = (double *) R_alloc((size_t) p, sizeof(double));
    // v'F v as |R v|^2, as R's brOnPeak() takes it
    timesR(p, J.R, v, g1);
    const double h = 1e-5 / std::sqrt(dot(p, g1, g1));
    timesF(p, J.R, J.d, g0);
    double *moved = (double *) R_alloc((size_t) p, sizeof(double));
    for (int k = 0; k < p; k++)
        moved[k] = at[k] + h * v[k];
    if (!evaluate(J, moved, false))
        return false;
    timesF(p, J.R, J.d, g1);
    double curv = 0;
    for (int k = 0; k < p; k++)
        curv += v[k] * (g1[k] - g0[k]);
    return curv / h < 0;
}

// One end of the interval of coefficient jj (brJointEnd() in R, step for
// step) from `start`: side -1 or 1, q the quantile of the signed root, prof
// for the penalised likelihood ratio (l0 its value at the estimate bhat)
// or else the adjusted score statistic, se the standard error that bounds
// each step, acc the two tolerances; with pk, whether the end is a peak
// over the others (brOnPeak()) in *top. The end in beta and the point of
// the last evaluation in at (p each); false where the iteration does not
// settle on an end beyond bhat.
bool solveEnd(tJoint &J, int jj, double side, double qq, bool prof, double l0, double bhat,
              const double *start, double se, const double *ac, bool pk, double *beta,
              double *at, bool *top)
{
    const int n = J.f.n, p = J.f.p;
    auto buf = [](size_t k) { return (double *) R_alloc(k, sizeof(double)); };
    double *step = buf(p), *delta = buf(p), *cj = buf(p), *Rd = buf(p);
    double *Rdelta = buf(p), *Rdd = buf(p), *g = buf(p), *tmp = buf(p);
    double *lastDelta = buf(p), *dC = NULL;
    double *lastBeta = at;
    std::memcpy(beta, start, (size_t) p * sizeof(double));
    bool haveStep = false, haveLast = false;
    double prev = 0, lastRatio = 0;
    int halved = 0;
    for (int it = 1; it <= 30; it++) {
        if (!evaluate(J, beta, prof)) {
            // outside the family's range: half the step, from the last point
            if (!haveStep || halved >= 10)
                return false;
            halved++;
            for (int k = 0; k < p; k++) {
                step[k] /= 2;
                beta[k] -= step[k];
            }
            haveLast = false;
            continue;
        }
        const double *R = J.R, *d = J.d;
        columnC(p, R, jj, cj);
        timesR(p, R, d, Rd);
        double Uj = 0;
        for (int k = 0; k <= jj; k++)
            Uj += R[k + (R_xlen_t) jj * p] * Rd[k];
        double mu, off;
        if (prof) {
            const double h2 = 2 * (l0 - J.lstar);
            if (!std::isfinite(h2) || h2 <= 0 || d[jj] == 0)
                return false;
            const double h = std::sqrt(h2);
            mu = (h * (h - qq) - dot(p, Rd, Rd)) / d[jj];
            off = std::fabs(h - qq) * h / std::fabs(Uj);
        } else {
            const double sc = std::sqrt(cj[jj]);
            // dC_jj / dbeta = -X' (w' (X c_j)^2), at the first point
            if (!dC) {
                double *dw = buf(n), *xc = buf(n);
                weightSlope(J, dw);
                const double *X = REAL(J.f.X);
                F77_CALL(dgemv)(N, &n, &p, &dOne, X, &n, cj, &iOne, &dZero, xc, &iOne FCONE);
                for (int i = 0; i < n; i++)
                    xc[i] = -dw[i] * xc[i] * xc[i];
                dC = buf(p);
                F77_CALL(dgemv)(T, &n, &p, &dOne, X, &n, xc, &iOne, &dZero, dC, &iOne FCONE);
            }
            // R' R[, j]
            for (int k = 0; k < p; k++)
                tmp[k] = k <= jj ? R[k + (R_xlen_t) jj * p] : 0;
            F77_CALL(dtrmv)(U, T, N, &p, R, &p, tmp, &iOne FCONE FCONE FCONE);
            for (int k = 0; k < p; k++)
                g[k] = -sc * tmp[k] + Uj * dC[k] / (2 * sc);
            const double gc = dot(p, g, cj);
            mu = (-side * qq - Uj * sc - dot(p, g, d)) / gc;
            off = std::fabs(Uj * sc + side * qq) * cj[jj] / std::fabs(gc);
        }
        for (int k = 0; k < p; k++)
            delta[k] = d[k] + mu * cj[k];
        // where the profile is flat the linearised root sends the end far out
        const double reach = std::fabs(beta[jj] - bhat) + se;
        if (!std::isfinite(delta[jj]) || std::fabs(delta[jj]) > reach) {
            const double r = reach / std::fabs(delta[jj]);
            for (int k = 0; k < p; k++)
                delta[k] *= r;
        }
        timesR(p, R, delta, Rdelta);
        const double size = std::sqrt(dot(p, Rdelta, Rdelta));
        if (!std::isfinite(size))
            return false;
        const double ratio = prev > 0 ? size / prev : R_PosInf;
        if (it > 10 && ratio >= 1)
            return false;
        const double rho = ratio > lastRatio ? ratio : lastRatio;
        lastRatio = std::isfinite(ratio) ? ratio : 0;
        prev = size;
        halved = 0;
        std::memcpy(step, delta, (size_t) p * sizeof(double));
        if (haveLast) {
            for (int k = 0; k < p; k++)
                tmp[k] = delta[k] - lastDelta[k];
            timesR(p, R, tmp, Rdd);
            const double gam = dot(p, Rdelta, Rdd) / dot(p, Rdd, Rdd);
            if (std::isfinite(gam))
                for (int k = 0; k < p; k++)
                    step[k] = delta[k] - gam * (beta[k] - lastBeta[k] + delta[k] - lastDelta[k]);
        }
        haveStep = haveLast = true;
        std::memcpy(lastBeta, beta, (size_t) p * sizeof(double));
        std::memcpy(lastDelta, delta, (size_t) p * sizeof(double));
        for (int k = 0; k < p; k++)
            beta[k] += step[k];
        const double tail = rho < 0.5 ? rho / (1 - rho) : R_PosInf;
        const double sj = std::sqrt(cj[jj]), tol = ac[0] * (100 * sj < 1 ? 100 * sj : 1);
        if ((size <= 1e-12 || (tail * size <= ac[1] && tail * std::fabs(delta[jj]) <= tol)) &&
            off <= 10 * std::fabs(delta[jj]) + tol) {
            // the end lies beyond the estimate, where the statistic rises outwards
            if (side * (beta[jj] - bhat) <= 0 || side * Uj >= 0)
                return false;
            *top = !pk || onPeak(J, jj, lastBeta);
            return true;
        }
    }
    return false;
}

} // namespace

// One evaluation of the joint iteration at beta, in one pass: list(eta, d,
// R, lstar, dw) with dw the working weights' derivatives where `slope`, or
// NULL where beta is outside the family's range or F is singular. jd:
// brJointData() of a binomial or Poisson fit with a native step.
extern "C" SEXP brJointPoint(SEXP jd, SEXP beta, SEXP slope)
{
    tJoint J;
    jointData(jd, &J);
    const int n = J.f.n, p = J.f.p;
    const double *b = vecArg(beta, p, "beta");
    const bool sl = flagArg(slope, "slope");
    if (!evaluate(J, b, true))
        return R_NilValue;
    SEXP eta = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP d = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP R = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    SEXP ls = PROTECT(Rf_ScalarReal(J.lstar));
    SEXP dw = PROTECT(sl ? Rf_allocVector(REALSXP, n) : R_NilValue);
    std::memcpy(REAL(eta), J.eta, (size_t) n * sizeof(double));
    std::memcpy(REAL(d), J.d, (size_t) p * sizeof(double));
    std::memcpy(REAL(R), J.R, (size_t) p * p * sizeof(double));
    if (sl)
        weightSlope(J, REAL(dw));
    const char *names[] = {"eta", "d", "R", "lstar", "dw"};
    const SEXP values[] = {eta, d, R, ls, dw};
    SEXP out = namedList(5, names, values);
    UNPROTECT(5);
    return out;
}

// One end of the interval of coefficient j: solveEnd() with s, q,
// profile, lstar0 (read for the profile only), b0, start, se0, acc and
// peak. list(beta, at, peak), or NULL where the iteration does not settle.
extern "C" SEXP brJointEnd(SEXP jd, SEXP j, SEXP s, SEXP q, SEXP profile, SEXP lstar0,
                           SEXP b0, SEXP start, SEXP se0, SEXP acc, SEXP peak)
{
    tJoint J;
    jointData(jd, &J);
    const int p = J.f.p, jj = indexArg(j, p);
    const double side = numArg(s, "s"), qq = numArg(q, "q"), bhat = numArg(b0, "b0");
    const double se = numArg(se0, "se0");
    const bool prof = flagArg(profile, "profile"), pk = flagArg(peak, "peak");
    const double l0 = prof ? numArg(lstar0, "lstar0") : 0;
    const double *st = vecArg(start, p, "start"), *ac = vecArg(acc, 2, "acc");
    if (side != -1 && side != 1)
        Rf_error("'s' must be -1 or 1");
    SEXP b = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP at = PROTECT(Rf_allocVector(REALSXP, p));
    bool top;
    if (!solveEnd(J, jj, side, qq, prof, l0, bhat, st, se, ac, pk, REAL(b), REAL(at), &top)) {
        UNPROTECT(2);
        return R_NilValue;
    }
    SEXP tp = PROTECT(Rf_ScalarLogical(top));
    const char *names[] = {"beta", "at", "peak"};
    const SEXP values[] = {b, at, tp};
    SEXP out = namedList(3, names, values);
    UNPROTECT(3);
    return out;
}

// Both ends of the intervals of the coefficients idx, as brJointEnds() in
// R takes them one coefficient after the other: each from the point of the
// profile's path (brJointPath(), brPathPoint()) at its signed root, the
// path's length stretched as much as the ends found before turned out to
// need. C, dw: brJointStart()'s F^-1 and the working weights' derivatives;
// beta0 the estimate. With C, dw and lstar0 all NULL, the estimate is
// evaluated here, as brJointStart() evaluates it (NULL where it cannot
// be), and l* there is the profile's lstar0. list(ends, stretch, lstar0,
// off, betas): ends a length(idx) x 2 matrix, NA where the iteration does
// not settle (or, for the profile, on no peak); off, of the same shape,
// each end's distance from its path's point at that end (brEndOff()); betas
// the coefficients at the ends, a column each, the lower ends' first.
extern "C" SEXP brJointEnds(SEXP jd, SEXP C, SEXP dw, SEXP idx, SEXP q, SEXP profile,
                            SEXP lstar0, SEXP beta0, SEXP stretch)
{
    tJoint J;
    jointData(jd, &J);
    const int n = J.f.n, p = J.f.p;
    const bool own = Rf_isNull(C) && Rf_isNull(dw) && Rf_isNull(lstar0);
    const double *Cm = own ? NULL : vecArg(C, (R_xlen_t) p * p, "C");
    const double *w1 = own ? NULL : vecArg(dw, n, "dw");
    const double *b0 = vecArg(beta0, p, "beta0"), qq = numArg(q, "q");
    double str = numArg(stretch, "stretch");
    const bool prof = flagArg(profile, "profile");
    double l0 = prof && !own ? numArg(lstar0, "lstar0") : 0;
    if (TYPEOF(idx) != INTSXP)
        Rf_error("'idx' must be numbers of coefficients");
    const int m = (int) XLENGTH(idx);
    for (int k = 0; k < m; k++)
        if (INTEGER(idx)[k] < 1 || INTEGER(idx)[k] > p)
            Rf_error("'idx' must be numbers of coefficients");
    if (!(str > 0))
        Rf_error("'stretch' must be positive");
    if (own) {
        if (!evaluate(J, b0, true))
            return R_NilValue;
        // C = (R'R)^-1 by chol2inv()'s own routine, and w' at the estimate
        double *Ci = (double *) R_alloc((size_t) p * p, sizeof(double));
        std::memcpy(Ci, J.R, (size_t) p * p * sizeof(double));
        int info;
        F77_CALL(dpotri)(U, &p, Ci, &p, &info FCONE);
        if (info != 0)
            return R_NilValue;
        for (int c = 0; c < p; c++)
            for (int r = c + 1; r < p; r++)
                Ci[r + (R_xlen_t) c * p] = Ci[c + (R_xlen_t) r * p];
        double *wd = (double *) R_alloc((size_t) n, sizeof(double));
        weightSlope(J, wd);
        Cm = Ci;
        w1 = wd;
        l0 = J.lstar;
    }
    SEXP ends = PROTECT(Rf_allocMatrix(REALSXP, m, 2));
    SEXP off = PROTECT(Rf_allocMatrix(REALSXP, m, 2));
    SEXP betas = PROTECT(Rf_allocMatrix(REALSXP, p, 2 * m));
    auto buf = [](size_t k) { return (double *) R_alloc(k, sizeof(double)); };
    double *t = buf(p), *v = buf(p), *g = buf(p), *cg = buf(p), *xt = buf(n), *start = buf(p);
    double *beta = buf(p), *at = buf(p), *Uc = buf((size_t) p * p);
    // C = Uc'Uc, for the distances of the ends from their paths in the
    // metric of F = C^-1
    std::memcpy(Uc, Cm, (size_t) p * p * sizeof(double));
    int infoC;
    F77_CALL(dpotrf)(U, &p, Uc, &p, &infoC FCONE);
    const double *X = REAL(J.f.X), acc[2] = {1e-8, 1e-6};
    for (int k = 0; k < m; k++) {
        const int jj = INTEGER(idx)[k] - 1;
        // the path: tangent t = c_j / sqrt(C_jj), bend v, skew k
        const double *cj = Cm + (R_xlen_t) jj * p;
        for (int i = 0; i < p; i++)
            t[i] = cj[i] / std::sqrt(cj[jj]);
        F77_CALL(dgemv)(N, &n, &p, &dOne, X, &n, t, &iOne, &dZero, xt, &iOne FCONE);
        for (int i = 0; i < n; i++)
            xt[i] = -w1[i] * xt[i] * xt[i];
        F77_CALL(dgemv)(T, &n, &p, &dOne, X, &n, xt, &iOne, &dZero, g, &iOne FCONE);
        F77_CALL(dgemv)(N, &p, &p, &dOne, Cm, &p, g, &iOne, &dZero, cg, &iOne FCONE);
        for (int i = 0; i < p; i++)
            v[i] = cg[i] - cj[i] * cg[jj] / cj[jj];
        const double kk = prof ? dot(p, t, g) / 3 : 0;
        for (int side = 0; side < 2; side++) {
            const double s = side ? 1 : -1;
            double u = s * qq;
            for (int i = 0; i < 3; i++)
                u -= (u * u - kk * u * u * u - qq * qq) / (2 * u - 3 * kk * u * u);
            // a skew that large is beyond the expansion: within a factor of
            // two of the Wald end, on its side
            u = s * (std::isfinite(u) && s * u > 0 ? std::fmin(std::fmax(s * u, qq / 2), 2 * qq)
                                                   : qq);
            u *= str;
            for (int i = 0; i < p; i++)
                start[i] = b0[i] + u * t[i] + u * u / 2 * v[i];
            const void *vmax = vmaxget();
            bool top;
            const bool ok = solveEnd(J, jj, s, qq, prof, l0, b0[jj], start, t[jj], acc, prof, beta,
                                     at, &top) && top;
            vmaxset(vmax);
            REAL(ends)[k + (R_xlen_t) side * m] = ok ? beta[jj] : NA_REAL;
            double dist = NA_REAL;
            if (ok && infoC == 0) {
                // from the path's point at the end's own distance
                const double ue = (beta[jj] - b0[jj]) / t[jj];
                for (int i = 0; i < p; i++)
                    g[i] = beta[i] - (b0[i] + ue * t[i] + ue * ue / 2 * v[i]);
                F77_CALL(dtrsv)(U, T, N, &p, Uc, &p, g, &iOne FCONE FCONE FCONE);
                dist = std::sqrt(dot(p, g, g));
            }
            REAL(off)[k + (R_xlen_t) side * m] = dist;
            double *bk = REAL(betas) + (R_xlen_t) p * (k + (R_xlen_t) side * m);
            for (int i = 0; i < p; i++)
                bk[i] = ok ? beta[i] : NA_REAL;
            if (ok)
                str *= std::fmin(std::fmax((beta[jj] - b0[jj]) / (u * t[jj]), 0.5), 2);
        }
    }
    SEXP st = PROTECT(Rf_ScalarReal(str));
    SEXP ls = PROTECT(prof ? Rf_ScalarReal(l0) : R_NilValue);
    const char *names[] = {"ends", "stretch", "lstar0", "off", "betas"};
    const SEXP values[] = {ends, st, ls, off, betas};
    SEXP out = namedList(5, names, values);
    UNPROTECT(5);
    return out;
}

// Whether the point `at` of the joint iteration for coefficient j, near
// its end, is a peak of the penalised likelihood over the others
// (brOnPeak()), by concave() with `proof`, by the curvature with `bend`:
// FALSE also where it cannot be evaluated.
extern "C" SEXP brJointPeak(SEXP jd, SEXP j, SEXP at, SEXP proof, SEXP bend)
{
    tJoint J;
    jointData(jd, &J);
    const int p = J.f.p, jj = indexArg(j, p);
    const double *a = vecArg(at, p, "at");
    const bool pf = flagArg(proof, "proof"), bd = flagArg(bend, "bend");
    return Rf_ScalarLogical(evaluate(J, a, false) && onPeak(J, jj, a, pf, bd));
}
