# The categorical-response models against brglm2's brmultinom and bracl (mean
# bias reduction), nnet::multinom and MASS::polr (maximum likelihood), on 300
# and 5000 rows with four continuous covariates and four categories, and on a
# frequency table. brmultinom's cost grows with the cube of the rows: it is
# timed once at 5000 rows, and only with BENCH_SLOW=true. Run from the
# repository root with the package and the peers (Config/Needs/bench)
# installed:
#   Rscript bench/categorical.R
library(Brolvane)
library(bench)
suppressPackageStartupMessages(library(brglm2))
library(nnet)
library(MASS)

catData <- function(n) {
  set.seed(n)
  X <- matrix(rnorm(n * 4), n, dimnames = list(NULL, paste0("x", 1:4)))
  eta <- cbind(0, 0.5 + X %*% c(1, 0, 0, -0.5), -0.5 + X %*% c(0, 1, -1, 0),
               X %*% c(0.2, 0.2, 0, 0.3))
  P <- exp(eta) / rowSums(exp(eta))
  y <- apply(P, 1, function(p) sample(4, 1, prob = p))
  lat <- drop(X %*% c(1, -0.5, 0.3, 0)) + rlogis(n)
  data.frame(X, y = factor(y, labels = letters[1:4]),
             o = cut(lat, c(-Inf, -1, 0, 1.2, Inf), labels = letters[1:4], ordered_result = TRUE))
}

time1 <- function(expr) {
  m <- bench::mark(exprs = list(expr), check = FALSE, min_iterations = 3, max_iterations = 20,
                   time_unit = "s", memory = FALSE, filter_gc = FALSE)
  as.numeric(m$median)
}

agree <- function(a, b) max(abs(a - b))
slow <- identical(Sys.getenv("BENCH_SLOW"), "true")
rows <- list()
for (n in c(300, 5000)) {
  d <- catData(n)
  f <- y ~ x1 + x2 + x3 + x4
  fo <- o ~ x1 + x2 + x3 + x4
  ours <- biasReducedMultinom(f, data = d)
  oursAc <- biasReducedAdjacent(f, data = d)
  oursML <- biasReducedMultinom(f, data = d, type = "ML")
  oursOrd <- biasReducedOrdinal(fo, data = d, type = "ML")
  t <- c(
    multinom_mean = time1(quote(biasReducedMultinom(f, data = d))),
    multinom_median = time1(quote(biasReducedMultinom(f, data = d, type = "median"))),
    adjacent_mean = time1(quote(biasReducedAdjacent(f, data = d))),
    ordinal_mean = time1(quote(biasReducedOrdinal(fo, data = d))),
    multinom_ML = time1(quote(biasReducedMultinom(f, data = d, type = "ML"))),
    ordinal_ML = time1(quote(biasReducedOrdinal(fo, data = d, type = "ML"))),
    nnet_multinom = time1(quote(nnet::multinom(f, data = d, trace = FALSE))),
    MASS_polr = time1(quote(MASS::polr(fo, data = d)))
  )
  cat(sprintf("%d rows: ML against nnet::multinom %.2g, MASS::polr %.2g (largest difference)\n",
              n, agree(oursML$coefficients, coef(nnet::multinom(f, data = d, trace = FALSE,
                                                                  reltol = 1e-12))),
              agree(oursOrd$theta, c(coef(MASS::polr(fo, data = d)), MASS::polr(fo, data = d)$zeta))))
  if (n <= 300 || slow) {
    t["brglm2_brmultinom"] <- system.time(peer <- brmultinom(f, data = d, type = "AS_mean"))[["elapsed"]]
    t["brglm2_bracl"] <- system.time(peerAc <- bracl(f, data = d, type = "AS_mean"))[["elapsed"]]
    cat(sprintf("%d rows: mean against brmultinom %.2g, bracl %.2g (largest difference)\n", n,
                agree(ours$coefficients, coef(peer)), agree(oursAc$coefficients, coef(peerAc))))
  }
  rows[[length(rows) + 1L]] <- data.frame(rows = n, fit = names(t), seconds = signif(t, 3))
}

# a frequency table: 4 x 3 covariate patterns, with their counts as weights
tab <- expand.grid(a = factor(1:4), b = factor(1:3), y = factor(letters[1:4]))
set.seed(9)
tab$freq <- rpois(nrow(tab), 40)
t <- c(multinom_mean = time1(quote(biasReducedMultinom(y ~ a + b, data = tab, weights = freq))),
       adjacent_mean = time1(quote(biasReducedAdjacent(y ~ a + b, data = tab, weights = freq))),
       brglm2_brmultinom = time1(quote(brmultinom(y ~ a + b, data = tab, weights = freq))),
       brglm2_bracl = time1(quote(bracl(y ~ a + b, data = tab, weights = freq))))
cat(sprintf("frequency table: mean against brmultinom %.2g (largest difference)\n",
            agree(biasReducedMultinom(y ~ a + b, data = tab, weights = freq)$coefficients,
                  coef(brmultinom(y ~ a + b, data = tab, weights = freq)))))
rows[[length(rows) + 1L]] <- data.frame(rows = nrow(tab), fit = names(t), seconds = signif(t, 3))

res <- do.call(rbind, rows)
rownames(res) <- NULL
print(res)
b300 <- res$seconds[res$rows == 300 & res$fit == "brglm2_brmultinom"]
cat(sprintf("brmultinom at 300 rows / ours at 300 rows: %.0fx; / ours at 5000 rows: %.1fx\n",
            b300 / res$seconds[res$rows == 300 & res$fit == "multinom_mean"],
            b300 / res$seconds[res$rows == 5000 & res$fit == "multinom_mean"]))
