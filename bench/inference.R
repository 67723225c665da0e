# A bias-reduced fit with its profile penalised-likelihood intervals against
# logistf's default fit (Firth logistic regression with its profile
# intervals) and brglm2's fit with Wald intervals. Run from the repository
# root with the package and the peers (Config/Needs/bench) installed:
#   Rscript bench/inference.R
library(Brolvane)
library(bench)
library(brglm2)
library(logistf)

source("bench/shapes.R")
rows <- list()
for (cs in list(logistic(200, 5, c(0.8, -0.5)), logistic(1000, 10, c(0.8, -0.5)))) {
  d <- cs$data
  ours <- confint(glm(y ~ ., binomial, d, method = "biasReducedFit"))
  peer <- logistf(y ~ ., data = d)
  err <- max(abs(ours - cbind(peer$ci.lower, peer$ci.upper)))
  m <- bench::mark(
    ours = confint(glm(y ~ ., binomial, d, method = "biasReducedFit")),
    logistf = logistf(y ~ ., data = d),
    brglm2_wald = confint.default(glm(y ~ ., binomial, d, method = "brglmFit")),
    check = FALSE, min_iterations = 3, max_iterations = 20, time_unit = "ms")
  t <- setNames(as.numeric(m$median), c("ours", "logistf", "brglm2_wald"))
  rows[[cs$name]] <- data.frame(shape = cs$name, ours_ms = signif(t["ours"], 3),
                                logistf_vs_ours = round(t["logistf"] / t["ours"], 1),
                                brglm2_wald_vs_ours = round(t["brglm2_wald"] / t["ours"], 2),
                                max_diff_logistf = signif(err, 2))
}
res <- do.call(rbind, rows)
printTable(res)
