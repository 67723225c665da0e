# biasReducedNegbin() against brglm2's brnb() (mean and median bias
# reduction of the coefficients and the dispersion 1/theta, the same
# estimators) and MASS::glm.nb() (maximum likelihood), at 300 and 5000 rows
# with four continuous covariates. `*_vs_ours` above 1 means we are faster;
# `diff` is the largest difference of the coefficients and of 1/theta. Run
# from the repository root with the package and the peers installed:
#   Rscript bench/negbin.R
library(Brolvane)
library(bench)
suppressPackageStartupMessages(library(brglm2))
library(MASS)
source("bench/shapes.R")

nbData <- function(n) {
  set.seed(n)
  X <- matrix(rnorm(n * 4), n, dimnames = list(NULL, paste0("x", 1:4)))
  mu <- exp(1 + drop(X %*% c(0.5, -0.3, 0.2, 0)))
  data.frame(X, y = rnbinom(n, size = 1.5, mu = mu))
}

time1 <- function(expr) {
  m <- bench::mark(exprs = list(expr), check = FALSE, min_iterations = 5, max_iterations = 50,
                   time_unit = "ms", memory = FALSE, filter_gc = FALSE)
  as.numeric(m$median)
}

diffOf <- function(ours, b, theta) max(abs(coef(ours) - b), abs(1 / ours$theta - 1 / theta))

f <- y ~ x1 + x2 + x3 + x4
res <- list()
for (n in c(300, 5000)) {
  d <- nbData(n)
  for (type in c("ML", "mean", "median")) {
    ours <- biasReducedNegbin(f, data = d, type = type)
    tOurs <- time1(quote(biasReducedNegbin(f, data = d, type = type)))
    if (type == "ML") {
      peer <- glm.nb(f, data = d)
      tPeer <- time1(quote(glm.nb(f, data = d)))
      name <- "MASS::glm.nb"
      df <- diffOf(ours, coef(peer), peer$theta)
    } else {
      bt <- if (type == "mean") "AS_mean" else "AS_median"
      peer <- brnb(f, data = d, type = bt)
      tPeer <- time1(quote(brnb(f, data = d, type = bt)))
      name <- paste("brglm2::brnb", bt)
      df <- diffOf(ours, coef(peer), peer$theta)
    }
    res[[length(res) + 1L]] <- data.frame(
      rows = n, type = type, ours_ms = signif(tOurs, 3), ours_iter = ours$iter, peer = name,
      peer_ms = signif(tPeer, 3), peer_vs_ours = round(tPeer / tOurs, 2),
      diff = signif(df, 2))
  }
}
printTable(do.call(rbind, res))
