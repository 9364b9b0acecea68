if anyof (size :over 500K, not size :under 1M) {
   discard;
}
