# The fitter at the two shapes its row pass dominates, against fastglm's
# Firth fit: logistic 500 x 5 and Poisson 1e4 x 10. Alternating rounds of
# bench::mark in one process; run from the repository root:
#   Rscript bench/family_step.R
library(Brolvane)
library(fastglm)
source("bench/shapes.R")
set.seed(11)
d <- logistic(500, 5)$data
Xl <- cbind(1, as.matrix(d[, -ncol(d)])); yl <- d$y
Xp <- cbind(1, matrix(runif(1e4 * 9), 1e4))
yp <- rpois(1e4, exp(0.3 + drop(Xp[, -1] %*% rep(c(0.4, -0.2), length.out = 9))))
ctl <- list(collapse = FALSE)
res <- NULL
for (r in 1:7) {
  m <- bench::mark(
    logit_ours = biasReducedFit(Xl, yl, family = binomial(), control = ctl),
    logit_fastglm = fastglm(Xl, yl, family = binomial(), firth = TRUE),
    pois_ours = biasReducedFit(Xp, yp, family = poisson(), control = ctl),
    pois_fastglm = fastglm(Xp, yp, family = poisson(), firth = TRUE),
    check = FALSE, min_iterations = 50, filter_gc = FALSE)
  res <- rbind(res, setNames(as.numeric(m$median) * 1e6, as.character(m$expression)))
}
med <- apply(res, 2, median)
print(round(med, 1))
cat(sprintf("fastglm / ours: logistic 500 x 5 %.2f, Poisson 1e4 x 10 %.2f\n",
            med["logit_fastglm"] / med["logit_ours"], med["pois_fastglm"] / med["pois_ours"]))
