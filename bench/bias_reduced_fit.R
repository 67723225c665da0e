# glm(..., method = "biasReducedFit") against an ML glm() on the same data,
# brglm2's brglmFit (AS_mean, AS_median) and logistf's Firth logistic
# regression (pl = FALSE). Run from the repository root with the package and
# the peers (Config/Needs/bench in DESCRIPTION) installed:
#   Rscript bench/bias_reduced_fit.R
library(Brolvane)
library(bench)
library(brglm2)
library(logistf)

source("bench/shapes.R")
poissonData <- function(n, p) {
  set.seed(n + p + 1)
  X <- matrix(runif(n * (p - 1)), n)
  d <- data.frame(X, y = rpois(n, exp(0.3 + drop(X %*% rep(c(0.4, -0.2), length.out = p - 1)))))
  list(data = d, family = poisson(), name = sprintf("Poisson %g x %d", n, p))
}
cases <- list(logistic(200, 5), logistic(1e4, 10), logistic(1e5, 20), poissonData(1e4, 10))

rows <- list()
for (cs in cases) {
  d <- cs$data
  f <- y ~ .
  fam <- cs$family
  ours <- glm(f, family = fam, data = d, method = "biasReducedFit", type = "mean")
  peer <- glm(f, family = fam, data = d, method = "brglmFit", type = "AS_mean")
  stopifnot(isTRUE(all.equal(coef(ours), coef(peer), tolerance = 1e-6)))
  oursMed <- glm(f, family = fam, data = d, method = "biasReducedFit", type = "median")
  peerMed <- glm(f, family = fam, data = d, method = "brglmFit", type = "AS_median")
  stopifnot(isTRUE(all.equal(coef(oursMed), coef(peerMed), tolerance = 1e-6)))
  exprs <- list(
    ML = quote(glm(f, family = fam, data = d)),
    mean = quote(glm(f, family = fam, data = d, method = "biasReducedFit", type = "mean")),
    median = quote(glm(f, family = fam, data = d, method = "biasReducedFit", type = "median")),
    brglm2_mean = quote(glm(f, family = fam, data = d, method = "brglmFit", type = "AS_mean")),
    brglm2_median = quote(glm(f, family = fam, data = d, method = "brglmFit", type = "AS_median"))
  )
  if (fam$family == "binomial")
    exprs$logistf <- quote(logistf(f, data = d, pl = FALSE))
  m <- bench::mark(exprs = exprs, check = FALSE, min_iterations = 5, max_iterations = 50,
                   time_unit = "ms", filter_gc = FALSE)
  t <- setNames(as.numeric(m$median), names(exprs))
  rows[[cs$name]] <- data.frame(
    shape = cs$name, ML_ms = signif(t["ML"], 3), mean_ms = signif(t["mean"], 3),
    median_ms = signif(t["median"], 3),
    mean_vs_ML = round(t["mean"] / t["ML"], 2), median_vs_ML = round(t["median"] / t["ML"], 2),
    brglm2_mean_vs_mean = round(t["brglm2_mean"] / t["mean"], 1),
    brglm2_median_vs_median = round(t["brglm2_median"] / t["median"], 1),
    logistf_vs_mean = if ("logistf" %in% names(t)) round(t["logistf"] / t["mean"], 1) else NA)
}
res <- do.call(rbind, rows)
printTable(res)

# Iterations on the dispersion families. brglm2 starts from the
# maximum-likelihood fit of glm.fit() (its trace shows a first step of the
# size of the bias) and counts only what follows; `brglm2_total` adds the
# ML fit's iterations. `*_error` is how far each stops from the solution
# (ours with epsilon = 1e-12), in standard errors.
dispersionCase <- function(family, n, seed) {
  set.seed(seed)
  d <- data.frame(x1 = runif(n, 1, 3), x2 = rnorm(n), x3 = runif(n))
  mu <- switch(family$link, log = exp(0.5 + 0.2 * d$x1 - 0.3 * d$x2 + 0.1 * d$x3),
               identity = 2 + 1.5 * d$x1 + 0.3 * d$x3, inverse = 1 / (0.2 + 0.1 * d$x1 + 0.05 * d$x3))
  d$y <- switch(family$family, Gamma = rgamma(n, 4, 4 / mu), gaussian = mu + rnorm(n, sd = 0.3),
                inverse.gaussian = mu * rgamma(n, 20, 20))
  list(data = d, family = family, name = sprintf("%s %s, n = %d", family$family, family$link, n))
}
iterRows <- list()
for (cs in list(dispersionCase(Gamma("log"), 200, 1), dispersionCase(Gamma("identity"), 200, 2),
                dispersionCase(Gamma("inverse"), 2000, 3), dispersionCase(gaussian("log"), 200, 4),
                dispersionCase(inverse.gaussian("log"), 200, 5))) {
  for (type in c("mean", "median")) {
    f <- y ~ x1 + x2 + x3
    exact <- glm(f, cs$family, cs$data, method = "biasReducedFit", type = type, epsilon = 1e-12)
    ours <- glm(f, cs$family, cs$data, method = "biasReducedFit", type = type)
    peer <- glm(f, cs$family, cs$data, method = "brglmFit", type = paste0("AS_", type))
    ml <- glm(f, cs$family, cs$data)
    se <- sqrt(diag(vcov(exact)))
    iterRows[[length(iterRows) + 1L]] <- data.frame(
      model = cs$name, type = type, ours = ours$iter, brglm2 = peer$iter,
      brglm2_total = peer$iter + ml$iter,
      ours_error = signif(max(abs(coef(ours) - coef(exact)) / se), 2),
      brglm2_error = signif(max(abs(coef(peer) - coef(exact)) / se), 2))
  }
}
it <- do.call(rbind, iterRows)
printTable(it)

# Collapsed fits: 1e6 Bernoulli rows over 200 covariate patterns, p = 11,
# the fitting method called on the model matrix (the model frame glm()
# builds first is the same work either way). The parts show where a
# collapsed fit's time goes: finding the patterns, fitting them from their
# totals, and the rest, what is done on the million rows (their checks,
# the family's initialize, the patterns' totals, and the glm object: its
# deviance, AIC and null deviance; its QR and effects, and without offsets
# its fitted values, residuals and weights, are written out only when
# something reads them whole). "with deviance residuals" adds what
# summary() reads of the rows, which writes the fitted values out.
set.seed(1)
nb <- 1e6
cov <- data.frame(f1 = factor(sample(5, nb, TRUE)), f2 = factor(sample(5, nb, TRUE)),
                  x = sample(8, nb, TRUE) / 4)
X <- model.matrix(~ f1 + f2 + x + I(x^2), cov)
yb <- rbinom(nb, 1, plogis(drop(X %*% c(-0.5, 0.3, -0.2, 0.1, 0.4, -0.3, 0.2, 0.1, -0.1, 0.5, -0.1))))
fam <- binomial()
groups <- rowGroups(X)
stopifnot(attr(groups, "n") == 200L, ncol(X) == 11L)
collapsed <- biasReducedFit(X, yb, family = fam)
onRows <- biasReducedFit(X, yb, family = fam, control = list(collapse = FALSE))
peer <- brglm2::brglmFit(X, yb, family = fam, control = list(type = "AS_mean"))
stopifnot(collapsed$patterns == 200L, is.null(onRows$patterns))
coefDiff <- max(abs(collapsed$coefficients - onRows$coefficients))
stopifnot(coefDiff < 1e-10, isTRUE(all.equal(collapsed$coefficients, peer$coefficients, tolerance = 1e-6)))
# timed from a heap without the fits above: each garbage collection marks
# what is live, and the peer's fit holds much
rm(collapsed, onRows, peer)
invisible(gc())
# the fit of the 200 patterns alone, from their totals
first <- which(!duplicated(groups))
tot <- rowsum(cbind(yb, 1), groups, reorder = FALSE)
Xg <- X[first, ]
patternFit <- function()
  biasReducedFit(Xg, tot[, 1] / tot[, 2], weights = tot[, 2], family = fam,
                 control = list(collapse = FALSE))
devianceResiduals <- function(f) fam$dev.resids(f$y, f$fitted.values, f$prior.weights)
# (the fits of tens of ms run 30 times at least: a garbage collection in
# a few of them moves a median of fewer)
mc <- bench::mark(collapsed = biasReducedFit(X, yb, family = fam),
                  patterns = rowGroups(X), patternFit = patternFit(),
                  withResiduals = devianceResiduals(biasReducedFit(X, yb, family = fam)),
                  check = FALSE, min_iterations = 30, time_unit = "ms", filter_gc = FALSE)
m <- bench::mark(rows = biasReducedFit(X, yb, family = fam, control = list(collapse = FALSE)),
                 rowsWithResiduals = devianceResiduals(
                   biasReducedFit(X, yb, family = fam, control = list(collapse = FALSE))),
                 check = FALSE, min_iterations = 5, time_unit = "ms", filter_gc = FALSE)
mp <- bench::mark(brglm2 = brglm2::brglmFit(X, yb, family = fam, control = list(type = "AS_mean")),
                  iterations = 3, time_unit = "ms", filter_gc = FALSE)
t <- c(setNames(as.numeric(mc$median), c("collapsed", "patterns", "patternFit", "withResiduals")),
       setNames(as.numeric(m$median), c("rows", "rowsWithResiduals")),
       brglm2 = as.numeric(mp$median))
ct <- data.frame(method = c("collapsed", "on the rows", "brglm2 AS_mean on the rows"),
                 median_ms = round(t[c("collapsed", "rows", "brglm2")]),
                 times_collapsed = round(t[c("collapsed", "rows", "brglm2")] / t["collapsed"], 1))
cat("\n1e6 Bernoulli rows, 200 patterns, p = 11; largest coefficient difference",
    sprintf("%.1e\n\n", coefDiff))
printTable(ct)
cat(sprintf("\nparts of the collapsed fit: patterns %.0f ms, their fit %.1f ms, the rest %.0f ms\n",
            t["patterns"], t["patternFit"], t["collapsed"] - t["patterns"] - t["patternFit"]))
cat(sprintf("with deviance residuals: collapsed %.0f ms, on the rows %.0f ms (%.1f times)\n",
            t["withResiduals"], t["rowsWithResiduals"], t["rowsWithResiduals"] / t["withResiduals"]))
