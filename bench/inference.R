# A bias-reduced fit with its profile penalised-likelihood intervals against
# logistf's default fit (Firth logistic regression with its profile
# intervals) and brglm2's fit with Wald intervals; ours with the
# adjusted-score intervals; confint() of a fit alone; our profile() (of the
# penalised likelihood, and of the adjusted score) against that of the
# maximum-likelihood glm (stats' profile.glm); and for a Gamma regression
# our confint() against the maximum-likelihood glm's profile intervals; and
# where the time of a fit and of its intervals goes. Run from the
# repository root with the package
# and the peers (Config/Needs/bench) installed:
#   Rscript bench/inference.R
# The machine may be shared: each comparison is measured in several rounds
# in one process, and the table gives the median over the rounds of each
# round's median time, and of the ratios.
library(Brolvane)
library(bench)
library(brglm2)
library(logistf)

source("bench/shapes.R")
rounds <- 5
rows <- list()
for (cs in list(logistic(200, 5, c(0.8, -0.5)), logistic(1000, 10, c(0.8, -0.5)))) {
  d <- cs$data
  ours <- confint(glm(y ~ ., binomial, d, method = "biasReducedFit"))
  peer <- logistf(y ~ ., data = d)
  err <- max(abs(ours - cbind(peer$ci.lower, peer$ci.upper)))
  fit <- glm(y ~ ., binomial, d, method = "biasReducedFit")
  ml <- glm(y ~ ., binomial, d)
  t <- t(replicate(rounds, {
    m <- bench::mark(
      ours = confint(glm(y ~ ., binomial, d, method = "biasReducedFit")),
      ours_score = confint(glm(y ~ ., binomial, d, method = "biasReducedFit"), method = "score"),
      logistf = logistf(y ~ ., data = d),
      brglm2_wald = confint.default(glm(y ~ ., binomial, d, method = "brglmFit")),
      ours_confint = confint(fit),
      ours_profile = profile(fit),
      ours_profile_score = profile(fit, method = "score"),
      glm_profile = profile(ml),
      check = FALSE, min_iterations = 5, max_iterations = 30, time_unit = "ms", filter_gc = FALSE)
    setNames(as.numeric(m$median), c("ours", "ours_score", "logistf", "brglm2_wald",
                                     "ours_confint", "ours_profile", "ours_profile_score",
                                     "glm_profile"))
  }))
  med <- function(v) stats::median(v)
  rows[[cs$name]] <- data.frame(shape = cs$name, ours_ms = signif(med(t[, "ours"]), 3),
                                ours_score_ms = signif(med(t[, "ours_score"]), 3),
                                logistf_vs_ours = round(med(t[, "logistf"] / t[, "ours"]), 1),
                                brglm2_wald_vs_ours = round(med(t[, "brglm2_wald"] / t[, "ours"]), 2),
                                max_diff_logistf = signif(err, 2),
                                ours_confint_ms = signif(med(t[, "ours_confint"]), 3),
                                ours_profile_ms = signif(med(t[, "ours_profile"]), 3),
                                ours_profile_score_ms = signif(med(t[, "ours_profile_score"]), 3),
                                glm_profile_vs_ours = round(med(t[, "glm_profile"] /
                                                                t[, "ours_profile"]), 2))
}
res <- do.call(rbind, rows)
printTable(res)

# Where the time of a fit and its intervals goes: glm() with the fitter
# against the fitter called on the model matrix (the rest is glm()'s own R
# code: model frame, model matrix, result), and confint() against its one
# native call for the estimate's evaluation and all the ends (the rest is
# its R code around it)
ns <- asNamespace("Brolvane")
rows <- list()
for (cs in list(logistic(200, 5, c(0.8, -0.5)), logistic(1000, 10, c(0.8, -0.5)))) {
  d <- cs$data
  X <- model.matrix(y ~ ., d)
  fit <- glm(y ~ ., binomial, d, method = "biasReducedFit")
  rd <- ns$brRefitData(fit)
  jd <- ns$brJointData(rd)
  q <- sqrt(qchisq(0.95, 1))
  idx <- seq_along(rd$beta)
  t <- t(replicate(rounds, {
    m <- bench::mark(
      glm = glm(y ~ ., binomial, d, method = "biasReducedFit"),
      fitter = biasReducedFit(X, d$y, family = binomial()),
      confint = confint(fit),
      native = .Call(ns$.native$brJointEnds, jd, NULL, NULL, idx, q, TRUE, NULL, rd$beta, 1),
      check = FALSE, min_iterations = 5, max_iterations = 50, time_unit = "ms", filter_gc = FALSE)
    setNames(as.numeric(m$median), c("glm", "fitter", "confint", "native"))
  }))
  med <- apply(t, 2, stats::median)
  rows[[cs$name]] <- data.frame(shape = cs$name, glm_ms = signif(med[["glm"]], 3),
                                fitter_ms = signif(med[["fitter"]], 3),
                                glm_own_ms = signif(med[["glm"]] - med[["fitter"]], 3),
                                confint_ms = signif(med[["confint"]], 3),
                                native_ends_ms = signif(med[["native"]], 3),
                                confint_own_ms = signif(med[["confint"]] - med[["native"]], 3))
}
printTable(do.call(rbind, rows))

# A Gamma regression with a dispersion: our profile intervals (type
# "jeffreys", the dispersion profiled out) against those of the
# maximum-likelihood glm, which profiles its deviance at a fixed dispersion
set.seed(7)
n <- 200
gd <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n))
gd$y <- rgamma(n, shape = 4, scale = exp(0.5 + 0.3 * gd$x1 - 0.2 * gd$x2) / 4)
gfit <- glm(y ~ ., Gamma("log"), gd, method = "biasReducedFit", type = "jeffreys")
gml <- glm(y ~ ., Gamma("log"), gd)
t <- t(replicate(rounds, {
  m <- bench::mark(ours = confint(gfit), ours_profile = profile(gfit), glm = confint(gml),
                   check = FALSE, min_iterations = 5, max_iterations = 30, time_unit = "ms",
                   filter_gc = FALSE)
  setNames(as.numeric(m$median), c("ours", "ours_profile", "glm"))
}))
printTable(data.frame(shape = sprintf("Gamma %d x 4", n),
                      ours_ms = signif(stats::median(t[, "ours"]), 3),
                      ours_profile_ms = signif(stats::median(t[, "ours_profile"]), 3),
                      glm_vs_ours = round(stats::median(t[, "glm"] / t[, "ours"]), 2)))
